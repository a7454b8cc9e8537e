/*
 * LPD job submission (RFC 1179).
 *
 *   StartSubmission                 the pair cleared, the walk's start taken
 *   OpenConnection                  this computer's name, then TcpConnect
 *   MakeJobNames                    the LPD file names, and the checks that
 *                                   every protocol line of the job will fit
 *   WriteControlFile                the six-line control file
 *   SendJobFile                     one receive-file subcommand and its file
 *   SubmitCountedJob                protocol 1, one connection per attempt
 *   OpenStreamedJob, CloseStreamedJob   protocols 2 and 3
 *
 * Every line is formatted into a 256-byte buffer.  A value that would not
 * fit is refused (ERR_CODE_BAD_VALUE) before anything of the job is sent,
 * never cut: a cut file name or queue name would address another file or
 * queue.  The H, P, J and N lines are cut deliberately, as RFC 1179 limits
 * them.
 */
#include "lpd/lpd.h"

#include "config/config.h"
#include "monitor/monitor.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "platform/winsock.h"
#include "transport/tcp.h"

#define LPD_LINE_SIZE 256         /* every command, file name and control-file line */
#define LPD_PIECE_SIZE 8192       /* file contents move in pieces of this size... */
/* ...or of this size where the memory is there: a counted job's file is
 * read and sent in few large steps, so sending it costs about what the
 * loopback and the page cache cost, not a system call per 8 KiB.  The size
 * of the pieces never shows on the wire. */
#define LPD_LARGE_PIECE_SIZE (1024u * 1024u)
#define LPD_ACK_ROUNDS 120        /* seconds the server has to accept the job */
#define LPD_HOST_MAX 31           /* RFC 1179, 7.2: H line */
#define LPD_USER_MAX 31           /* RFC 1179, 7.2: P line */
#define LPD_JOB_NAME_MAX 99       /* RFC 1179, 7.2: J line */
#define LPD_DOC_NAME_MAX 131      /* RFC 1179, 7.2: N line */
#define LPD_FILE_SIZE_MAX 0x7FFFFFFFu /* sizes travel as signed 32-bit numbers */
#define LPD_CMD_RECEIVE_JOB '\2'  /* RFC 1179, 5.2 */
#define LPD_SUB_CONTROL_FILE '\2' /* RFC 1179, 6.2 */
#define LPD_SUB_DATA_FILE '\3'    /* RFC 1179, 6.3 */
/* The count that announces a streamed data file: larger than any job, so
 * the server reads until the connection closes. */
#define LPD_STREAMED_COUNT "125899906843000"
/* What a job announces instead once a server refused that count: LPRng
 * checks the count against its free space and refuses it, but reads a data
 * file announced with 0 bytes until the connection closes (its documented
 * reading of 0).  BSD lpd refuses 0 and takes the fixed count, then drops
 * the job at the close; no count serves it. */
#define LPD_UNTIL_CLOSE_COUNT "0"
/* The most of a server's words after a refusal byte that are read, and
 * how long they may take in all: a server sends them with the byte, and
 * one that sends none costs the attempt this one round, never more, so
 * that the retry waits after it stay as they are. */
#define LPD_WORDS_MAX 255
#define LPD_WORDS_MS 1000
/* Select rounds a streamed job's end waits for the server's word on its
 * data file.  Servers that answer do so at once (LPRng, BSD lpd); one that
 * neither answers nor closes costs this much at the end of every job. */
#define LPD_END_ROUNDS 10
/* The widest count a counted subcommand carries. */
#define LPD_COUNTED_COUNT_MAX "2147483647"

#define CONTROL_FILE_EXT ".ctf"
#define DATA_FILE_EXT ".dtf"

/* Sets the record's error pair. */
static void SetPair(PortRecord *record, LONG errClass, LONG errCode)
{
    record->errClass = errClass;
    record->errCode = errCode;
}

/* Clears the pair and takes the walk's start from PortNum, which then
 * already holds the next connection's start (TakeSourcePort). */
static void StartSubmission(PortRecord *record)
{
    SetPair(record, ERR_CLASS_NONE, ERR_CODE_NONE);
    TakeSourcePort(record);
}

/* The local job file spoolDir + tempStem + extension; FALSE when the path
 * does not fit the buffer. */
static BOOL JobFilePath(const PortRecord *record, LPCSTR extension, LPSTR path)
{
    return SUCCEEDED(StringCchPrintfA(path, LPD_LINE_SIZE, "%s%s%s", record->spoolDir,
                                      record->tempStem, extension));
}

/* Copies `text` into `out` (LPD_LINE_SIZE bytes), at most `limit` bytes of
 * it, with every control byte written as x so that no value can end its
 * line early or add one. */
static void CopyPrintable(LPSTR out, LPCSTR text, size_t limit)
{
    size_t i = 0;
    for (; text[i] != '\0' && i < limit && i < LPD_LINE_SIZE - 1; i++)
        out[i] = (BYTE)text[i] < 0x20 ? 'x' : text[i];
    out[i] = '\0';
}

/* Whether any byte of `text` is a control byte. */
static BOOL HasControlByte(LPCSTR text)
{
    for (; *text != '\0'; text++)
        if ((BYTE)*text < 0x20)
            return TRUE;
    return FALSE;
}

/* Where a name is cut to at most `limit` bytes: limit, or one less when
 * the byte there opens a double-byte character that the cut would split;
 * the name's length when it is not longer. */
static size_t DoubleByteCut(LPCSTR name, size_t limit)
{
    size_t length = (size_t)lstrlenA(name);
    if (length <= limit)
        return length;
    /* Walked from the start: a trail byte may have a lead byte's value. */
    size_t cut = 0;
    while (cut < limit) {
        size_t step = IsDBCSLeadByteEx(CP_ACP, (BYTE)name[cut]) && name[cut + 1] != '\0' ? 2 : 1;
        if (cut + step > limit)
            break;
        cut += step;
    }
    return cut;
}

/* This computer's name, filling hostName when it is empty, then the
 * connection.  0, or -1 with the pair set and no socket left open. */
static LONG OpenConnection(PortRecord *record)
{
    CHAR localName[LPD_LINE_SIZE];
    CHAR shortName[LPD_LINE_SIZE];

    ZeroMemory(localName, sizeof localName);
    if (gethostname(localName, sizeof localName) == SOCKET_ERROR || localName[0] == '\0') {
        SetPair(record, ERR_CLASS_FAILED, ERR_CODE_LOCAL_NAME);
        return -1;
    }
    localName[sizeof localName - 1] = '\0';
    size_t dot = 0;
    while (localName[dot] != '\0' && localName[dot] != '.')
        dot++;
    StringCchCopyNA(shortName, sizeof shortName, localName, dot);
    if (record->hostName[0] == '\0')
        StringCchCopyA(record->hostName, sizeof record->hostName, shortName);
    /* The whole name, not the short one, is what must resolve. */
    if (gethostbyname(localName) == NULL) {
        SetPair(record, ERR_CLASS_FAILED, ERR_CODE_LOCAL_RESOLVE);
        return -1;
    }
    if (TcpConnect(record) == INVALID_SOCKET) {
        if (record->socket != INVALID_SOCKET)
            TcpClose(record);
        return -1;
    }
    return 0;
}

/* Builds dataFileName and controlFileName, and refuses (1/30, -1) a job
 * whose lines would not fit their buffers or whose queue name holds a
 * control byte (a line feed there would start a new command, and writing
 * it otherwise would address another queue).  `countText` is the widest
 * count the data file's subcommand will carry. */
static LONG MakeJobNames(PortRecord *record, LPCSTR countText)
{
    CHAR host[LPD_LINE_SIZE];
    CHAR line[LPD_LINE_SIZE];

    CopyPrintable(host, record->hostName, LPD_LINE_SIZE - 1);
    if (FAILED(StringCchPrintfA(record->dataFileName, sizeof record->dataFileName, "dfA%03d%s",
                                (int)record->jobNumber, host)) ||
        FAILED(StringCchPrintfA(record->controlFileName, sizeof record->controlFileName,
                                "cfA%03d%s", (int)record->jobNumber, host)) ||
        HasControlByte(record->queueName) ||
        FAILED(StringCchPrintfA(line, sizeof line, "%c%s\n", LPD_CMD_RECEIVE_JOB,
                                record->queueName)) ||
        FAILED(StringCchPrintfA(line, sizeof line, "%c%s %s\n", LPD_SUB_DATA_FILE, countText,
                                record->dataFileName)) ||
        FAILED(StringCchPrintfA(line, sizeof line, "%c%s %s\n", LPD_SUB_CONTROL_FILE,
                                LPD_COUNTED_COUNT_MAX, record->controlFileName)) ||
        FAILED(StringCchPrintfA(line, sizeof line, "%s%s\n", record->dataFileType,
                                record->dataFileName))) {
        SetPair(record, ERR_CLASS_FAILED, ERR_CODE_BAD_VALUE);
        return -1;
    }
    return 0;
}

/* Formats `line` and writes it (without its zero) to the control file;
 * FALSE with the pair set when it does not fit or the write fails. */
static BOOL WriteLine(PortRecord *record, HANDLE file, LPCSTR line)
{
    DWORD written = 0;
    DWORD length = (DWORD)lstrlenA(line);
    if (!WriteFile(file, line, length, &written, NULL) || written != length) {
        SetPair(record, ERR_CLASS_FAILED, ERR_CODE_FILE_WRITE);
        return FALSE;
    }
    return TRUE;
}

/* Writes the local control file (RFC 1179, 7): H host, P user, J job name,
 * the print line, U and N.  Cuts docName in the record to the N line's
 * length.  0, or -1 with the pair set. */
LONG WriteControlFile(PortRecord *record)
{
    CHAR path[LPD_LINE_SIZE];
    CHAR value[LPD_LINE_SIZE];
    CHAR lines[6][LPD_LINE_SIZE];
    HRESULT formatted = S_OK;

    if (!JobFilePath(record, CONTROL_FILE_EXT, path)) {
        SetPair(record, ERR_CLASS_FAILED, ERR_CODE_FILE_OPEN);
        return -1;
    }

    /* Like J and N, H and P are never cut inside a double-byte character. */
    CopyPrintable(value, record->hostName, DoubleByteCut(record->hostName, LPD_HOST_MAX));
    formatted |= StringCchPrintfA(lines[0], LPD_LINE_SIZE, "H%s\n", value);
    CopyPrintable(value, record->userName, DoubleByteCut(record->userName, LPD_USER_MAX));
    formatted |= StringCchPrintfA(lines[1], LPD_LINE_SIZE, "P%s\n", value);
    CopyPrintable(value, record->docName, DoubleByteCut(record->docName, LPD_JOB_NAME_MAX));
    formatted |= StringCchPrintfA(lines[2], LPD_LINE_SIZE, "J%s\n", value);
    /* The print line: the file type letter first, then the file's name. */
    formatted |= StringCchPrintfA(lines[3], LPD_LINE_SIZE, "%s", record->dataFileType);
    size_t typeLength = (size_t)lstrlenA(lines[3]);
    formatted |= StringCchPrintfA(lines[3] + typeLength, LPD_LINE_SIZE - typeLength, "%s\n",
                                  record->dataFileName);
    formatted |= StringCchPrintfA(lines[4], LPD_LINE_SIZE, "U%s\n", record->dataFileName);
    /* The N line's cut stays in the record. */
    record->docName[DoubleByteCut(record->docName, LPD_DOC_NAME_MAX)] = '\0';
    CopyPrintable(value, record->docName, LPD_DOC_NAME_MAX);
    formatted |= StringCchPrintfA(lines[5], LPD_LINE_SIZE, "N%s\n", value);
    if (FAILED(formatted)) {
        SetPair(record, ERR_CLASS_FAILED, ERR_CODE_BAD_VALUE);
        return -1;
    }

    /* Shares reading with the document's guard on its temporary files. */
    HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        SetPair(record, ERR_CLASS_FAILED, ERR_CODE_FILE_OPEN);
        return -1;
    }
    /* A file left by an earlier attempt is emptied first. */
    SetEndOfFile(file);
    for (int i = 0; i < 6; i++) {
        if (!WriteLine(record, file, lines[i])) {
            CloseHandle(file);
            return -1;
        }
    }
    CloseHandle(file);
    return 0;
}

/* Reads what a server says after its refusal byte (LPRng: "lp: insufficient
 * file space" and a line feed), up to a line feed, its close or the end of
 * one round, and drops it: read, it is in the connection's record that a
 * host shows to its user.  The refusal's pair stays. */
static void ReadRefusalWords(PortRecord *record)
{
    BYTE words[LPD_WORDS_MAX];
    LONG got = 0;
    BOOL lineEnded = FALSE;
    DWORD started = GetTickCount();
    while (!lineEnded && got < LPD_WORDS_MAX) {
        DWORD spent = GetTickCount() - started;
        if (spent >= LPD_WORDS_MS)
            break;
        LONG n = TcpReceiveWithin(record, words + got, LPD_WORDS_MAX - got, LPD_WORDS_MS - spent);
        if (n <= 0)
            break;
        for (LONG i = got; i < got + n; i++)
            if (words[i] == '\n')
                lineEnded = TRUE;
        got += n;
    }
}

/* Reads one byte from the server and refuses on anything but 0 (with
 * ERR_CODE_FILE_REFUSED, after reading the server's words).  0, or -1 with
 * the pair set. */
static LONG ReceiveFileAck(PortRecord *record)
{
    BYTE ack = 0;
    if (TcpReceiveAll(record, &ack, 1) != 0)
        return -1;
    if (ack != 0) {
        SetPair(record, ERR_CLASS_REFUSED, ERR_CODE_FILE_REFUSED);
        ReadRefusalWords(record);
        return -1;
    }
    return 0;
}

/* Sends one file (RFC 1179, 6.2 and 6.3): the subcommand `command` with the
 * file's size and `lpdFileName`, the contents in pieces, a zero byte; each
 * step acknowledged by the server.  0, or -1 with the pair set. */
LONG SendJobFile(PortRecord *record, LPCSTR path, LPCSTR lpdFileName, BYTE command)
{
    BYTE smallPiece[LPD_PIECE_SIZE];
    CHAR line[LPD_LINE_SIZE];

    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        SetPair(record, ERR_CLASS_FAILED, ERR_CODE_FILE_OPEN);
        return -1;
    }
    DWORD sizeHigh = 0;
    SetLastError(NO_ERROR); /* a size of 0xFFFFFFFF is told from a failure by it */
    DWORD size = GetFileSize(file, &sizeHigh);
    if (size == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
        CloseHandle(file);
        SetPair(record, ERR_CLASS_FAILED, ERR_CODE_FILE_READ);
        return -1;
    }
    if (sizeHigh != 0 || size > LPD_FILE_SIZE_MAX) {
        CloseHandle(file);
        SetPair(record, ERR_CLASS_FAILED, ERR_CODE_FILE_TOO_LARGE);
        return -1;
    }
    if (FAILED(StringCchPrintfA(line, sizeof line, "%c%ld %s\n", (char)command, (long)size,
                                lpdFileName))) {
        CloseHandle(file);
        SetPair(record, ERR_CLASS_FAILED, ERR_CODE_BAD_VALUE);
        return -1;
    }
    if (TcpSendAll(record, (const BYTE *)line, lstrlenA(line)) != 0 ||
        ReceiveFileAck(record) != 0) {
        CloseHandle(file);
        return -1;
    }
    /* A small file, or no memory for a large piece: the small one will do. */
    BYTE *piece = smallPiece;
    DWORD pieceSize = LPD_PIECE_SIZE;
    HGLOBAL large = size > LPD_PIECE_SIZE ? GlobalAlloc(GMEM_FIXED, LPD_LARGE_PIECE_SIZE) : NULL;
    if (large != NULL) {
        piece = (BYTE *)large;
        pieceSize = LPD_LARGE_PIECE_SIZE;
    }
    /* The zero that ends the file goes out in the same send as the file's
     * last piece: sent on its own, it would wait for the acknowledgement
     * of that piece, which the server may delay by tens of milliseconds. */
    DWORD room = pieceSize - 1;
    DWORD remaining = size;
    LONG failed = 0;
    while (remaining > 0 && failed == 0) {
        DWORD wanted = remaining < room ? remaining : room;
        DWORD read = 0;
        /* A file that shrank since its size was taken ends short: that is
         * a failed read, not a piece of nothing sent forever. */
        if (!ReadFile(file, piece, wanted, &read, NULL) || read == 0) {
            SetPair(record, ERR_CLASS_FAILED, ERR_CODE_FILE_READ);
            failed = -1;
            break;
        }
        remaining -= read;
        LONG length = (LONG)read;
        if (remaining == 0)
            piece[length++] = 0;
        if (TcpSendAll(record, piece, length) != 0)
            failed = -1;
    }
    if (size == 0 && failed == 0) {
        const BYTE end = 0;
        failed = TcpSendAll(record, &end, 1);
    }
    if (large != NULL)
        GlobalFree(large);
    CloseHandle(file);
    if (failed != 0)
        return -1;
    /* The server says here whether it took the file (LPRng refuses a file
     * shorter than announced, or a full disk). */
    return ReceiveFileAck(record);
}

/* The start shared by both LPD exchanges: names, control file, the
 * receive-job command and its acknowledgement, the control file.  0, or -1
 * with the pair set. */
static LONG SendJobStart(PortRecord *record, LPCSTR countText)
{
    CHAR line[LPD_LINE_SIZE];
    CHAR path[LPD_LINE_SIZE];
    BYTE ack = 0;

    if (MakeJobNames(record, countText) != 0 || WriteControlFile(record) != 0)
        return -1;
    if (FAILED(StringCchPrintfA(line, sizeof line, "%c%s\n", LPD_CMD_RECEIVE_JOB,
                                record->queueName))) {
        SetPair(record, ERR_CLASS_FAILED, ERR_CODE_BAD_VALUE);
        return -1;
    }
    if (TcpSendAll(record, (const BYTE *)line, lstrlenA(line)) != 0)
        return -1;
    record->waitRounds = LPD_ACK_ROUNDS;
    LONG received = TcpReceiveAll(record, &ack, 1);
    record->waitRounds = 0;
    if (received != 0)
        return -1;
    if (ack != 0) {
        SetPair(record, ERR_CLASS_REFUSED, ERR_CODE_JOB_REFUSED);
        ReadRefusalWords(record);
        return -1;
    }
    if (!JobFilePath(record, CONTROL_FILE_EXT, path)) {
        SetPair(record, ERR_CLASS_FAILED, ERR_CODE_FILE_OPEN);
        return -1;
    }
    return SendJobFile(record, path, record->controlFileName, LPD_SUB_CONTROL_FILE);
}

/* Sends the whole job (protocol 1) on one connection: 0 when the server
 * took it, else -1 with the pair set.  The connection is closed (reset on
 * failure); PortNum moved on as the submission began, whatever its outcome.
 * The local control file is left for the caller to delete with the data
 * file. */
LONG SubmitCountedJob(PortRecord *record)
{
    CHAR path[LPD_LINE_SIZE];

    StartSubmission(record);
    LONG result = OpenConnection(record);
    if (result == 0) {
        result = SendJobStart(record, LPD_COUNTED_COUNT_MAX);
        if (result == 0) {
            if (JobFilePath(record, DATA_FILE_EXT, path)) {
                result = SendJobFile(record, path, record->dataFileName, LPD_SUB_DATA_FILE);
            } else {
                SetPair(record, ERR_CLASS_FAILED, ERR_CODE_FILE_OPEN);
                result = -1;
            }
        }
        TcpClose(record);
    }
    return result;
}

/* What was learned of which count the server takes holds for the address
 * and queue it was learned from: at any other, the announcements start
 * again from the fixed count. */
static void ForgetOtherServer(PortRecord *record)
{
    if (lstrcmpA(record->address, record->announcedAddress) == 0 &&
        lstrcmpA(record->queueName, record->announcedQueue) == 0)
        return;
    record->untilClose = FALSE;
    record->untilCloseTaken = FALSE;
    StringCchCopyA(record->announcedAddress, sizeof record->announcedAddress, record->address);
    StringCchCopyA(record->announcedQueue, sizeof record->announcedQueue, record->queueName);
}

/* Opens a streamed job: the connection, and for streamed LPD (protocol 2)
 * the control file and the announcement of a data file of a count no job
 * reaches (or, once the server refused that, of 0: untilClose), so the
 * job's bytes can follow as they come.  0 when ready, else -1 with the
 * pair set; CloseStreamedJob follows in either case. */
LONG OpenStreamedJob(PortRecord *record)
{
    CHAR line[LPD_LINE_SIZE];

    StartSubmission(record);
    if (OpenConnection(record) != 0)
        return -1;
    if (record->protocol != PROTOCOL_LPR_STREAMED)
        return 0;
    if (SendJobStart(record, LPD_STREAMED_COUNT) != 0)
        return -1;
    ForgetOtherServer(record);
    LPCSTR count = record->untilClose ? LPD_UNTIL_CLOSE_COUNT : LPD_STREAMED_COUNT;
    if (FAILED(StringCchPrintfA(line, sizeof line, "%c%s %s\n", LPD_SUB_DATA_FILE, count,
                                record->dataFileName))) {
        SetPair(record, ERR_CLASS_FAILED, ERR_CODE_BAD_VALUE);
        return -1;
    }
    if (TcpSendAll(record, (const BYTE *)line, lstrlenA(line)) != 0)
        return -1;
    /* Servers that cannot take a file of unknown length refuse it here.  A
     * refused announcement makes the next attempt announce the other
     * count: the fixed count until a server refuses it, and a refused 0 (a
     * full disk, a server that takes neither) goes back to it.  A 0 taken
     * after the fixed count was refused starts the port's next jobs, which
     * so meet no refusal; a refused 0 ends that. */
    if (ReceiveFileAck(record) != 0) {
        if (record->errClass == ERR_CLASS_REFUSED) {
            if (record->untilClose)
                record->untilCloseTaken = FALSE;
            record->untilClose = !record->untilClose;
        }
        return -1;
    }
    if (record->untilClose)
        record->untilCloseTaken = TRUE;
    return 0;
}

/* Streamed LPD: after the job's bytes, half-closes and waits a few rounds
 * for the server's word on the data file.  LPRng acknowledges it with 0;
 * BSD lpd and cups-lpd take the fixed count and answer 1 here, dropping the
 * job; ovnbr receive and others close without a word.  A
 * refusal sets the pair, so that the close resets the connection and the
 * job does not count as sent; silence or a close leaves the job sent, as it
 * was before any server was asked; a failed receive leaves its pair. */
static void ReceiveStreamedEnd(PortRecord *record)
{
    BYTE answer = 0;
    shutdown(record->socket, SD_SEND);
    record->waitRounds = LPD_END_ROUNDS;
    LONG received = TcpReceive(record, &answer, 1);
    record->waitRounds = 0;
    if (received == 1 && answer != 0) {
        SetPair(record, ERR_CLASS_REFUSED, ERR_CODE_FILE_REFUSED);
        ReadRefusalWords(record);
        /* A job announced with 0 and refused at its end: 0 is no longer
         * what this server takes. */
        if (record->untilClose)
            record->untilCloseTaken = FALSE;
        return;
    }
    /* A close without a word (received 0), or no word within the rounds:
     * the job went as far as this side can tell.  A reset or a failed
     * receive is no acknowledgement: its pair stays and the job is not
     * sent; nor is a job deleted meanwhile. */
    if (received == 0 || record->errClass == ERR_CLASS_WAIT_LIMIT ||
        record->errClass == ERR_CLASS_PAUSED)
        SetPair(record, ERR_CLASS_NONE, ERR_CODE_NONE);
}

/* Closes a streamed job's connection (a raw one after draining what the
 * printer still sends; a streamed LPD one after the server's word on the
 * data file, which may set the pair to a refusal) and, for streamed LPD,
 * deletes the local control file.  Always 0. */
LONG CloseStreamedJob(PortRecord *record)
{
    CHAR path[LPD_LINE_SIZE];

    if (record->protocol == PROTOCOL_LPR_STREAMED && record->socket != INVALID_SOCKET &&
        record->errClass == ERR_CLASS_NONE)
        ReceiveStreamedEnd(record);
    TcpClose(record);
    if (record->protocol == PROTOCOL_LPR_STREAMED && JobFilePath(record, CONTROL_FILE_EXT, path))
        DeleteFileA(path);
    return 0;
}
