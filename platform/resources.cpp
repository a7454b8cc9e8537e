/*
 * Resources found through a module's instance handle: the blob in the
 * module's ".ovnbr_rsrc" section (format in resources.h).
 *
 *   FindBlobEntry            locate (type, id) in a module's blob
 *   LoadStringA              string resources
 *   PlatLoadDialogTemplate   decode a dialog
 *   PlatLoadBitmapInfo       read a bitmap's header
 */
#include "platform/resources.h"

#include <cstring>

#include "platform/fault.h"
#include "platform/kernel.h"
#include "platform/module.h"

namespace {

DWORD ReadU32(const BYTE *p)
{
    return (DWORD)p[0] | ((DWORD)p[1] << 8) | ((DWORD)p[2] << 16) | ((DWORD)p[3] << 24);
}

const size_t HEADER_SIZE = 16;
const size_t ENTRY_SIZE = 16;

// Finds resource (type, id) in `module`.  NULL with the last error when the
// module has no usable blob or no such entry.
const BYTE *FindBlobEntry(HMODULE module, UINT type, UINT id, DWORD *size)
{
    if (module == NULL)
        module = GetModuleHandleA(NULL);
    size_t sectionSize = 0;
    const BYTE *blob = (const BYTE *)PlatModuleSection(module, PLAT_RSRC_SECTION, &sectionSize);
    if (blob == NULL || sectionSize < HEADER_SIZE || memcmp(blob, PLAT_RSRC_MAGIC, 4) != 0 ||
        ReadU32(blob + 4) != PLAT_RSRC_VERSION) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return NULL;
    }
    DWORD total = ReadU32(blob + 8);
    DWORD count = ReadU32(blob + 12);
    if (total > sectionSize || total < HEADER_SIZE ||
        count > (total - HEADER_SIZE) / ENTRY_SIZE) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return NULL;
    }
    for (DWORD i = 0; i < count; i++) {
        const BYTE *entry = blob + HEADER_SIZE + i * ENTRY_SIZE;
        if (ReadU32(entry) != type || ReadU32(entry + 4) != id)
            continue;
        DWORD offset = ReadU32(entry + 8);
        DWORD bytes = ReadU32(entry + 12);
        if (offset > total || bytes > total - offset)
            break; // an entry pointing outside the blob is no entry
        *size = bytes;
        return blob + offset;
    }
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return NULL;
}

// Sequential reader over one dialog resource; any read past the end marks
// the whole resource as malformed.
struct Reader {
    const BYTE *p;
    DWORD left;
    bool bad;

    DWORD U32()
    {
        if (left < 4) {
            bad = true;
            return 0;
        }
        DWORD v = ReadU32(p);
        p += 4;
        left -= 4;
        return v;
    }
    int I32() { return (int)(int32_t)U32(); }
    void Str(char *out, size_t capacity)
    {
        DWORD n = U32();
        if (bad || n > left || n >= capacity) {
            bad = true;
            out[0] = '\0';
            return;
        }
        memcpy(out, p, n);
        out[n] = '\0';
        p += n;
        left -= n;
    }
};

} // namespace

const BYTE *PlatFindResource(HMODULE module, UINT type, UINT id, DWORD *size)
{
    DWORD ignored = 0;
    return FindBlobEntry(module, type, id, size != NULL ? size : &ignored);
}

int WINAPI LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int bufferMax)
{
    DWORD err = 0;
    if (PlatFaultHit("LoadStringA", &err)) {
        if (buffer != NULL && bufferMax > 0)
            buffer[0] = '\0';
        SetLastError(err);
        return 0;
    }
    if (buffer == NULL || bufferMax <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    buffer[0] = '\0';
    DWORD size = 0;
    const BYTE *text = FindBlobEntry(instance, PLAT_RT_STRING, id, &size);
    if (text == NULL)
        return 0;
    // Windows copies what fits, leaves room for the terminator and reports
    // the count copied; a cut string is not an error.
    DWORD n = size < (DWORD)(bufferMax - 1) ? size : (DWORD)(bufferMax - 1);
    memcpy(buffer, text, n);
    buffer[n] = '\0';
    return (int)n;
}

BOOL PlatLoadDialogTemplate(HMODULE module, UINT id, PLAT_DLGTEMPLATE *out)
{
    DWORD size = 0;
    const BYTE *data = FindBlobEntry(module, PLAT_RT_DIALOG, id, &size);
    if (data == NULL)
        return FALSE;
    memset(out, 0, sizeof *out);
    Reader r = {data, size, false};
    out->style = r.U32();
    out->exStyle = r.U32();
    out->x = r.I32();
    out->y = r.I32();
    out->cx = r.I32();
    out->cy = r.I32();
    out->pointSize = r.U32();
    DWORD count = r.U32();
    r.Str(out->caption, sizeof out->caption);
    r.Str(out->fontName, sizeof out->fontName);
    if (count > PLAT_DLG_MAX_ITEMS)
        r.bad = true;
    for (DWORD i = 0; i < count && !r.bad; i++) {
        PLAT_DLGITEM *item = &out->items[i];
        item->id = r.I32();
        item->style = r.U32();
        item->exStyle = r.U32();
        item->x = r.I32();
        item->y = r.I32();
        item->cx = r.I32();
        item->cy = r.I32();
        item->textOrdinal = r.U32();
        r.Str(item->className, sizeof item->className);
        r.Str(item->text, sizeof item->text);
    }
    if (r.bad) {
        memset(out, 0, sizeof *out);
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    out->itemCount = (int)count;
    return TRUE;
}

BOOL PlatLoadBitmapInfo(HMODULE module, UINT id, LONG *width, LONG *height, WORD *bitCount)
{
    DWORD size = 0;
    const BYTE *dib = FindBlobEntry(module, PLAT_RT_BITMAP, id, &size);
    if (dib == NULL)
        return FALSE;
    // BITMAPINFOHEADER: size, width, height (negative: top-down), planes, bits.
    if (size < 40 || ReadU32(dib) < 40) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    DWORD h = ReadU32(dib + 8);
    if (width != NULL)
        *width = (LONG)ReadU32(dib + 4);
    if (height != NULL)
        *height = (LONG)((h & 0x80000000u) != 0 ? 0u - h : h);
    if (bitCount != NULL)
        *bitCount = (WORD)(dib[14] | (dib[15] << 8));
    return TRUE;
}
