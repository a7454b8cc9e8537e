/*
 * Fuzz target: the LPD control file, for any host, user and document name.
 *
 * Input: a byte choosing the code page (odd: 932) and one giving the job
 * number, then host, user and document name separated by zero bytes (each
 * cut to its field).  The control file is what goes on the wire after the
 * control-file subcommand; what must hold:
 *   - exactly six lines, H P J <type><data file> U N, each ended by LF;
 *   - no control byte anywhere but those six line feeds;
 *   - H and P at most 31 bytes, J 99, N 131 (RFC 1179), each the start of
 *     its name with control bytes written as x, never cut inside a
 *     double-byte character.
 */
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lpd/lpd.h"
#include "monitor/port.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "tests/fuzz/fuzz.h"

namespace {

const char kControlPath[] = "C:\\SPOOL\\OVNBR007.ctf";

bool OpenMachine()
{
    static bool ready = [] {
        std::string root = FuzzScratchDir("ovnbr-fuzz-control");
        if (root.empty() || !PlatMachineOpen(root.c_str(), 0))
            return false;
        CreateDirectoryA("C:\\SPOOL", nullptr);
        return true;
    }();
    return ready;
}

std::string ReadControlFile()
{
    HANDLE f = CreateFileA(kControlPath, GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    FUZZ_CHECK(f != INVALID_HANDLE_VALUE, "the control file is there to read");
    std::string out;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(f, buffer, sizeof buffer, &got, nullptr) && got > 0)
        out.append(buffer, got);
    CloseHandle(f);
    return out;
}

/* Whether `length` bytes of `text` end on a character boundary. */
bool CharacterBoundary(const std::string &text, size_t length, bool dbcs)
{
    size_t i = 0;
    while (i < length)
        i += dbcs && IsDBCSLeadByteEx(932, (BYTE)text[i]) && i + 1 < text.size() ? 2 : 1;
    return i == length;
}

/* The value of one line: the start of `name`, at most `limit` bytes, not
 * cut inside a character, control bytes as x. */
void CheckValue(const std::string &value, const std::string &name, size_t limit, bool dbcs,
                const char *what)
{
    FUZZ_CHECK(value.size() <= limit, what);
    FUZZ_CHECK(value.size() == name.size() || value.size() + 1 >= limit, what);
    FUZZ_CHECK(value.size() == name.size() || CharacterBoundary(name, value.size(), dbcs), what);
    for (size_t i = 0; i < value.size(); i++)
        FUZZ_CHECK(value[i] == ((BYTE)name[i] < 0x20 ? 'x' : name[i]), what);
}

} // namespace

int FuzzControlFile(const uint8_t *data, size_t size)
{
    if (size < 2 || !OpenMachine())
        return 0;
    bool dbcs = (data[0] & 1) != 0;
    PlatSetCodePage(dbcs ? 932 : 1252);
    std::vector<std::string> fields(3);
    size_t field = 0;
    for (size_t i = 2; i < size && field < fields.size(); i++) {
        if (data[i] == 0)
            field++;
        else
            fields[field] += (char)data[i];
    }
    std::string host = fields[0].substr(0, PORT_TEXT_SIZE - 1);
    std::string user = fields[1].substr(0, PORT_TEXT_SIZE - 1);
    std::string doc = fields[2].substr(0, PORT_DOCNAME_SIZE - 1);

    PortRecord record;
    memset(&record, 0, sizeof record);
    record.jobNumber = data[1] % 100 * 10 + data[0] % 10;
    strcpy(record.hostName, host.c_str());
    strcpy(record.userName, user.c_str());
    strcpy(record.docName, doc.c_str());
    strcpy(record.spoolDir, "C:\\SPOOL\\");
    strcpy(record.tempStem, "OVNBR007");
    strcpy(record.dataFileType, "l");
    /* The data file's name as the job's names are made: dfA, the job
     * number and the host with its control bytes written as x. */
    std::string dataFile = "dfA";
    char number[8];
    snprintf(number, sizeof number, "%03d", (int)record.jobNumber);
    dataFile += number;
    for (char c : host)
        dataFile += (BYTE)c < 0x20 ? 'x' : c;
    /* A job whose data file subcommand could not carry the name in one
     * 256-byte line (with the streamed count, the widest) is refused
     * before its control file is written. */
    if (dataFile.size() + strlen("\3125899906843000 \n") >= 256)
        return 0;
    strcpy(record.dataFileName, dataFile.c_str());

    FUZZ_CHECK(WriteControlFile(&record) == 0, "a control file is written for any names");
    std::string file = ReadControlFile();

    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < file.size(); i++) {
        if (file[i] == '\n') {
            lines.push_back(file.substr(start, i - start));
            start = i + 1;
        }
    }
    FUZZ_CHECK(start == file.size(), "the control file ends with a line feed");
    FUZZ_CHECK(lines.size() == 6, "the control file has exactly six lines");
    for (const std::string &line : lines) {
        FUZZ_CHECK(!line.empty(), "no control-file line is empty");
        for (char c : line)
            FUZZ_CHECK((BYTE)c >= 0x20, "no control byte inside a control-file line");
    }
    FUZZ_CHECK(lines[0][0] == 'H' && lines[1][0] == 'P' && lines[2][0] == 'J' &&
                   lines[4][0] == 'U' && lines[5][0] == 'N',
               "the lines are H, P, J, the print line, U, N");
    CheckValue(lines[0].substr(1), host, 31, dbcs, "the H line is the host name, cut to 31");
    CheckValue(lines[1].substr(1), user, 31, dbcs, "the P line is the user name, cut to 31");
    CheckValue(lines[2].substr(1), doc, 99, dbcs, "the J line is the document name, cut to 99");
    CheckValue(lines[5].substr(1), doc, 131, dbcs, "the N line is the document name, cut to 131");
    FUZZ_CHECK(lines[3] == "l" + dataFile, "the print line names the data file");
    FUZZ_CHECK(lines[4] == "U" + dataFile, "the U line names the data file");
    FUZZ_CHECK(strlen(record.docName) <= 131, "the record keeps the N line's cut");
    return 0;
}

#ifdef OVNBR_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return FuzzControlFile(data, size);
}
#endif
