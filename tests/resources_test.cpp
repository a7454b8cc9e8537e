/*
 * The monitor's resources as the platform finds them through an instance
 * handle: string resources with LoadStringA's buffer rules, the dialog
 * templates control by control, and the About bitmap.  The test program
 * links the monitor's objects, so its own module holds the same resources
 * as the monitor library.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/dialog.h"
#include "platform/kernel.h"
#include "platform/module.h"
#include "platform/resources.h"
#include "ui/resource.h"

namespace {

// A NULL name asks for the handle of the program that started the process, here the test program
// itself. The call takes no reference, so nothing has to be released.
HINSTANCE Self() { return GetModuleHandleA(NULL); }

// Each row gives a buffer size and what must come back. The size includes the ending zero while
// the returned length does not: the 26 characters of the port type name need a size of 27, and a
// size of 26 returns 25 with the final t cut off.
TEST(ResourcesTest, LoadStringCopiesCutsAndReportsMissingIds)
{
    struct Case {
        const char *why;
        UINT id;
        int bufferMax;
        int expectedLength;
        const char *expectedText;
        DWORD expectedError; // 0: not checked (success)
    } cases[] = {
        {"port type name fits", IDS_PORT_DESCRIPTION, 260, 26, "Ovrane TCP/IP Nimbrel Port", 0},
        {"monitor name fits", IDS_MONITOR_NAME, 260, 29, "Ovrane TCP/IP Nimbrel Monitor", 0},
        {"exact fit needs room for the zero", IDS_PORT_DESCRIPTION, 27, 26,
         "Ovrane TCP/IP Nimbrel Port", 0},
        {"one byte short cuts the last character", IDS_PORT_DESCRIPTION, 26, 25,
         "Ovrane TCP/IP Nimbrel Por", 0},
        {"a one-byte buffer gets only the zero", IDS_PORT_DESCRIPTION, 1, 0, "", 0},
        {"an id that is not a string", 999, 260, 0, "", ERROR_RESOURCE_NAME_NOT_FOUND},
        {"a dialog id is not a string id", IDD_PORT_SETUP_ADD, 260, 0, "",
         ERROR_RESOURCE_NAME_NOT_FOUND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        char buffer[300];
        // The fill makes a missing ending zero visible: an x would stand where the expected text
        // ends and the comparison would fail. It also proves that the rows with an unknown id
        // still write an empty string.
        memset(buffer, 'x', sizeof buffer);
        // Cleared for each row, so that an error left by an earlier row cannot pass for this
        // one's.
        SetLastError(0);
        int n = LoadStringA(Self(), c.id, buffer, c.bufferMax);
        EXPECT_EQ(c.expectedLength, n);
        EXPECT_STREQ(c.expectedText, buffer);
        if (c.expectedError != 0) {
            EXPECT_EQ(c.expectedError, GetLastError());
        }
    }
}

TEST(ResourcesTest, LoadStringWithoutBufferFails)
{
    SetLastError(0);
    EXPECT_EQ(0, LoadStringA(Self(), IDS_PORT_DESCRIPTION, NULL, 10));
    EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, GetLastError());
    // The array is exactly full with three letters and the zero. A size of 0 leaves no room even
    // for the zero, so the old text has to survive, unlike the size of 1 above, which yields an
    // empty string.
    char buffer[4] = "abc";
    EXPECT_EQ(0, LoadStringA(Self(), IDS_PORT_DESCRIPTION, buffer, 0));
    EXPECT_STREQ("abc", buffer) << "a zero-sized buffer is never written";
}

TEST(ResourcesTest, NullInstanceMeansTheMainProgram)
{
    char buffer[64];
    EXPECT_EQ(29, LoadStringA(NULL, IDS_MONITOR_NAME, buffer, sizeof buffer));
    EXPECT_STREQ("Ovrane TCP/IP Nimbrel Monitor", buffer);
}

// One expected control of a dialog template. Position and size are in dialog units, as the
// template stores them, not in pixels.
struct ItemRow {
    int id;
    const char *cls;
    const char *text;
    int x, y, cx, cy;
    // Style bits named in neither mask are not judged, so a row pins down just the bits that
    // matter for its control.
    DWORD mustHave;    // style bits that must be set
    DWORD mustNotHave; // style bits that must be clear
};

const DWORD CHILD = WS_CHILD | WS_VISIBLE;

// Dialog 400 in tab order: the port name first.
const ItemRow kAddDialog[] = {
    {IDC_PORT_NAME_LABEL, "Static", "Port Name(&E) :", 7, 10, 53, 8, CHILD, WS_TABSTOP},
    {IDC_PORT_NAME, "Edit", "", 60, 7, 115, 14, CHILD | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL,
     ES_READONLY | ES_NUMBER | WS_DISABLED},
    {IDC_ADDRESS_LABEL, "Static", "IP Address(&I) :", 7, 28, 53, 8, CHILD, WS_TABSTOP},
    {IDC_ADDRESS, "Edit", "", 60, 25, 115, 14, CHILD | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL,
     ES_READONLY | ES_NUMBER | WS_DISABLED},
    {IDC_PROTOCOL_GROUP, "Button", "Protocol", 7, 45, 168, 50, CHILD | BS_GROUPBOX, WS_DISABLED},
    {IDC_LPR, "Button", "LPR(&L)", 14, 58, 42, 10,
     CHILD | BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, WS_DISABLED},
    {IDC_RAW, "Button", "Raw(&R)", 14, 74, 42, 10, CHILD | BS_AUTORADIOBUTTON,
     WS_GROUP | WS_DISABLED},
    {IDC_BYTE_COUNT, "Button", "Validate byte count(&B)", 60, 58, 106, 10,
     CHILD | BS_AUTOCHECKBOX | WS_TABSTOP, WS_DISABLED},
    {IDC_RAW_PORT_LABEL, "Static", "Port Number(&N) :", 60, 75, 60, 8, CHILD, WS_TABSTOP},
    {IDC_RAW_PORT, "Edit", "", 120, 72, 46, 14, CHILD | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL,
     ES_READONLY | ES_NUMBER | WS_DISABLED},
    {IDOK, "Button", "OK", 182, 7, 50, 14, CHILD | BS_DEFPUSHBUTTON | WS_TABSTOP, WS_DISABLED},
    {IDCANCEL, "Button", "Cancel", 182, 25, 50, 14, CHILD | WS_TABSTOP, 0xF | WS_DISABLED},
    {IDC_ABOUT, "Button", "About", 182, 43, 50, 14, CHILD | WS_TABSTOP, 0xF | WS_DISABLED},
};

// Compares one control with its row. The checks are EXPECTs, so a wrong control reports each of
// its differences at once, under a trace that names the control id.
void ExpectItem(const ItemRow &row, const PLAT_DLGITEM &item)
{
    SCOPED_TRACE(row.id);
    EXPECT_EQ(row.id, item.id);
    EXPECT_STREQ(row.cls, item.className);
    EXPECT_STREQ(row.text, item.text);
    EXPECT_EQ(row.x, item.x);
    EXPECT_EQ(row.y, item.y);
    EXPECT_EQ(row.cx, item.cx);
    EXPECT_EQ(row.cy, item.cy);
    // Masking with the row's own bits and comparing with the same bits demands that the whole set
    // is present, not just one of them.
    EXPECT_EQ(row.mustHave, item.style & row.mustHave);
    EXPECT_EQ(0u, item.style & row.mustNotHave);
}

// Checks the frame that the add and configure dialogs have in common, so a difference between the
// two templates shows up here.
void ExpectSetupFrame(const PLAT_DLGTEMPLATE &t)
{
    EXPECT_STREQ("TCP/IP Nimbrel Port Setup", t.caption);
    EXPECT_STREQ("Helv", t.fontName);
    EXPECT_EQ(9u, t.pointSize);
    EXPECT_EQ(10, t.x);
    EXPECT_EQ(10, t.y);
    EXPECT_EQ(239, t.cx);
    EXPECT_EQ(102, t.cy);
    const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SYSMODAL |
                        DS_SETFOREGROUND | DS_CONTEXTHELP | DS_SETFONT;
    // The style may hold further bits beside these, whereas the extended style below has to match
    // exactly.
    EXPECT_EQ(style, t.style & style);
    EXPECT_EQ((DWORD)(WS_EX_CONTEXTHELP | WS_EX_CLIENTEDGE), t.exStyle);
}

TEST(ResourcesTest, AddDialogHasEveryControlInTableOrder)
{
    PLAT_DLGTEMPLATE t;
    ASSERT_TRUE(PlatLoadDialogTemplate(Self(), IDD_PORT_SETUP_ADD, &t));
    ExpectSetupFrame(t);
    // Must stop the test on a mismatch, because the loop indexes both the 13 table rows and the
    // template's items by the same number.
    ASSERT_EQ(13, t.itemCount);
    for (int i = 0; i < 13; i++)
        ExpectItem(kAddDialog[i], t.items[i]);
}

TEST(ResourcesTest, ConfigureDialogHasAReadOnlyNameLastInTabOrder)
{
    PLAT_DLGTEMPLATE t;
    ASSERT_TRUE(PlatLoadDialogTemplate(Self(), IDD_PORT_SETUP_CONFIGURE, &t));
    ExpectSetupFrame(t);
    ASSERT_EQ(13, t.itemCount);
    // The same controls, with label 430 and field 410 moved after About.
    for (int i = 0; i < 11; i++)
        ExpectItem(kAddDialog[i + 2], t.items[i]);
    // Table rows 2 to 12 were matched with items 0 to 10 above; the name's label and field, rows 0
    // and 1, follow as items 11 and 12.
    ExpectItem(kAddDialog[0], t.items[11]);
    // Works on a copy, since the table also describes the add dialog, where the name can be
    // edited.
    ItemRow readOnlyName = kAddDialog[1];
    readOnlyName.mustHave |= ES_READONLY;
    // The table row forbids the read-only bit, so adding it to the required bits is not enough:
    // left in both masks, one of the two style checks would fail whatever the template holds. The
    // other forbidden bits stay.
    readOnlyName.mustNotHave &= ~(DWORD)ES_READONLY;
    ExpectItem(readOnlyName, t.items[12]);
}

TEST(ResourcesTest, AboutBoxShowsTheBitmapVersionAndOk)
{
    PLAT_DLGTEMPLATE t;
    ASSERT_TRUE(PlatLoadDialogTemplate(Self(), IDD_ABOUT, &t));
    EXPECT_STREQ("", t.caption);
    EXPECT_EQ(0u, t.style & WS_CAPTION) << "the About box has no caption";
    EXPECT_EQ(201, t.cx);
    EXPECT_EQ(145, t.cy);
    const DWORD style = WS_POPUP | DS_MODALFRAME | DS_SYSMODAL | DS_CENTER;
    EXPECT_EQ(style, t.style & style);
    EXPECT_EQ((DWORD)(WS_EX_STATICEDGE | WS_EX_CLIENTEDGE), t.exStyle);
    ASSERT_EQ(4, t.itemCount);
    ExpectItem({IDC_ABOUT_IMAGE, "Static", "", 7, 10, 187, 55,
                CHILD | SS_BITMAP | SS_CENTERIMAGE | WS_BORDER, WS_TABSTOP},
               t.items[0]);
    // The image control has no text of its own. The template names its picture by resource number,
    // which has to be the bitmap's id.
    EXPECT_EQ((UINT)IDB_ABOUT, t.items[0].textOrdinal);
    ExpectItem({IDC_ABOUT_VERSION, "Static", "Version 2.021e", 7, 73, 187, 8, CHILD | SS_CENTER,
                0},
               t.items[1]);
    ExpectItem({IDOK, "Button", "OK", 75, 90, 50, 14, CHILD | BS_DEFPUSHBUTTON | WS_TABSTOP, 0},
               t.items[2]);
    ExpectItem({IDC_ABOUT_NOTE, "Static", "", 7, 119, 187, 16, CHILD | SS_CENTER, 0}, t.items[3]);
}

TEST(ResourcesTest, AboutBitmapIs260By85In256Colours)
{
    LONG width = 0, height = 0;
    WORD bits = 0;
    ASSERT_TRUE(PlatLoadBitmapInfo(Self(), IDB_ABOUT, &width, &height, &bits));
    EXPECT_EQ(260, width);
    EXPECT_EQ(85, height);
    EXPECT_EQ(8, bits);
    DWORD size = 0;
    ASSERT_NE(nullptr, PlatFindResource(Self(), PLAT_RT_BITMAP, IDB_ABOUT, &size));
    // One byte per pixel makes a row 260 bytes, already a multiple of four, so the rows carry no
    // padding: 40 + 1024 + 22100 = 23164 bytes.
    EXPECT_EQ(40u + 256u * 4u + 260u * 85u, size) << "header, palette and pixels, no file header";
}

TEST(ResourcesTest, TheMonitorLibraryFindsItsOwnResources)
{
    HMODULE module = LoadLibraryA("OVNBRmon.dll");
    ASSERT_NE(nullptr, module);
    // Were both handles the same, the lookups below would only read the test program's resources
    // again.
    ASSERT_NE(Self(), module);
    char buffer[64];
    EXPECT_EQ(26, LoadStringA(module, IDS_PORT_DESCRIPTION, buffer, sizeof buffer));
    EXPECT_STREQ("Ovrane TCP/IP Nimbrel Port", buffer);
    PLAT_DLGTEMPLATE t;
    ASSERT_TRUE(PlatLoadDialogTemplate(module, IDD_PORT_SETUP_CONFIGURE, &t));
    EXPECT_EQ(IDC_PORT_NAME, t.items[12].id);
    size_t mine = 0, theirs = 0;
    // Compares the addresses of the two resource sections; the sizes collected on the way have to
    // agree, because both modules hold the same resources.
    EXPECT_NE(PlatModuleSection(Self(), PLAT_RSRC_SECTION, &mine),
              PlatModuleSection(module, PLAT_RSRC_SECTION, &theirs))
        << "each module's own copy";
    EXPECT_EQ(mine, theirs);
    // Kept loaded, as the spooler keeps a monitor: it frees nothing at detach.
}

TEST(ResourcesTest, MissingTemplatesAndBitmapsFail)
{
    PLAT_DLGTEMPLATE t;
    SetLastError(0);
    EXPECT_FALSE(PlatLoadDialogTemplate(Self(), 402, &t));
    EXPECT_EQ((DWORD)ERROR_RESOURCE_NAME_NOT_FOUND, GetLastError());
    EXPECT_FALSE(PlatLoadBitmapInfo(Self(), 502, NULL, NULL, NULL));
    // The id exists, but as a bitmap. The lookup has to go by type as well as by number.
    EXPECT_FALSE(PlatLoadDialogTemplate(Self(), IDB_ABOUT, &t)) << "a bitmap is not a dialog";
}

} // namespace
