/*
 * The port setup dialog and the About box.
 *
 *   InitPortSetupDialog      opening: limits, texts, protocol buttons
 *   UpdateOkButton           the field-update rule
 *   EnableSetupControls      the controls as a group, around the lookup
 *   CheckAndSave (static)    OK: the checks in order, then save or look up
 *   StartLookup, EndLookup   the background host lookup
 *   SavePortSetup            configuration store, port list, end
 *   PortSetupDialogProc, AboutDialogProc
 */
#include "ui/setup.h"

#include "config/config.h"
#include "monitor/monitor.h"
#include "monitor/port.h"
#include "platform/dialog.h"
#include "platform/kernel.h"
#include "platform/text.h"
#include "platform/window.h"
#include "platform/winsock.h"
#include "ui/resource.h"
#include "ui/rules.h"

#define PORT_QUEUE_VALUE "PrtQName"
#define PORT_PROTOCOL_VALUE "Protocol"
#define PORT_SERVER_PORT_VALUE "SvrPort"

/* Help topics of the setup dialog's controls (458 and 459 are unused). */
static const struct {
    int controlId;
    DWORD context;
} SetupHelpTopics[] = {
    {IDC_PORT_NAME, 450},      {IDC_PORT_NAME_LABEL, 450}, {IDC_ADDRESS, 451},
    {IDC_ADDRESS_LABEL, 451},  {IDOK, 452},                {IDCANCEL, 453},
    {IDC_ABOUT, 454},          {IDC_PROTOCOL_GROUP, 455},  {IDC_RAW_PORT, 456},
    {IDC_RAW_PORT_LABEL, 456}, {IDC_BYTE_COUNT, 457},      {IDC_LPR, 460},
    {IDC_RAW, 461},
};

static PortSetupData *SetupDataOf(HWND dialog)
{
    return (PortSetupData *)GetWindowLongPtrA(dialog, GWLP_USERDATA);
}

static void ShowSetupError(HWND dialog, LPCSTR text)
{
    MessageBoxA(dialog, text, SETUP_ERROR_TITLE, MB_OK | MB_ICONERROR);
}

/* Refuses the entry: the message (if any) and the focus on the field at fault. */
static void RefuseEntry(HWND dialog, LPCSTR text, int fieldId)
{
    if (text != NULL)
        ShowSetupError(dialog, text);
    SetFocus(GetDlgItem(dialog, fieldId));
}

static BOOL IsChecked(HWND dialog, int id)
{
    return IsDlgButtonChecked(dialog, id) == BST_CHECKED;
}

static void EnableControl(HWND dialog, int id, BOOL enable)
{
    EnableWindow(GetDlgItem(dialog, id), enable);
}

/* The radio-button rule: the port number belongs to Raw, byte counting to LPR. */
static void SelectProtocolControls(HWND dialog, BOOL raw)
{
    EnableControl(dialog, IDC_RAW_PORT, raw);
    EnableControl(dialog, IDC_RAW_PORT_LABEL, raw);
    EnableControl(dialog, IDC_BYTE_COUNT, !raw);
}

/* Fills the fields from the record and sets the controls by protocol. */
void InitPortSetupDialog(HWND dialog)
{
    PortSetupData *data = SetupDataOf(dialog);
    SetForegroundWindow(dialog);
    SendDlgItemMessageA(dialog, IDC_PORT_NAME, EM_LIMITTEXT, SETUP_NAME_LIMIT, 0);
    SendDlgItemMessageA(dialog, IDC_ADDRESS, EM_LIMITTEXT, SETUP_ADDRESS_LIMIT, 0);
    SendDlgItemMessageA(dialog, IDC_RAW_PORT, EM_LIMITTEXT, SETUP_PORT_NUMBER_LIMIT, 0);

    SetDlgItemTextA(dialog, IDC_PORT_NAME, data->portName);
    if (data->queueName[0] != '\0') {
        /* Stored address and queue came from one field of at most 255
         * characters; a longer pair from elsewhere shows cut. */
        CHAR text[SETUP_TEXT_SIZE];
        StringCchPrintfA(text, sizeof text, "%s:%s", data->address, data->queueName);
        SetDlgItemTextA(dialog, IDC_ADDRESS, text);
    } else {
        SetDlgItemTextA(dialog, IDC_ADDRESS, data->address);
    }
    SetDlgItemInt(dialog, IDC_RAW_PORT, data->svrPort, FALSE);

    switch (data->protocol) {
    case PROTOCOL_LPR_STREAMED:
        CheckRadioButton(dialog, IDC_LPR, IDC_RAW, IDC_LPR);
        CheckDlgButton(dialog, IDC_BYTE_COUNT, BST_UNCHECKED);
        EnableControl(dialog, IDC_RAW_PORT, FALSE);
        EnableControl(dialog, IDC_RAW_PORT_LABEL, FALSE);
        break;
    case PROTOCOL_RAW:
        CheckRadioButton(dialog, IDC_LPR, IDC_RAW, IDC_RAW);
        CheckDlgButton(dialog, IDC_BYTE_COUNT, BST_CHECKED);
        EnableControl(dialog, IDC_BYTE_COUNT, FALSE);
        break;
    default: /* PROTOCOL_LPR_COUNTED, and any value the store should not hold */
        CheckRadioButton(dialog, IDC_LPR, IDC_RAW, IDC_LPR);
        CheckDlgButton(dialog, IDC_BYTE_COUNT, BST_CHECKED);
        EnableControl(dialog, IDC_RAW_PORT, FALSE);
        EnableControl(dialog, IDC_RAW_PORT_LABEL, FALSE);
        break;
    }
}

/* The field-update rule. */
void UpdateOkButton(HWND dialog)
{
    CHAR text[SETUP_TEXT_SIZE];
    GetDlgItemTextA(dialog, IDC_RAW_PORT, text, sizeof text);
    if (text[0] == '\0') /* refilled even while the field is disabled */
        SetDlgItemInt(dialog, IDC_RAW_PORT, SETUP_DEFAULT_SVR_PORT, FALSE);

    CHAR name[SETUP_TEXT_SIZE];
    CHAR address[SETUP_TEXT_SIZE];
    GetDlgItemTextA(dialog, IDC_PORT_NAME, name, sizeof name);
    GetDlgItemTextA(dialog, IDC_ADDRESS, address, sizeof address);
    EnableControl(dialog, IDOK, name[0] != '\0' && address[0] != '\0');
}

/* The controls as a group, in the order the user meets them. */
void EnableSetupControls(HWND dialog, BOOL enable)
{
    BOOL lpr = IsChecked(dialog, IDC_LPR);
    BOOL raw = IsChecked(dialog, IDC_RAW);
    EnableControl(dialog, IDOK, enable);
    EnableControl(dialog, IDC_ABOUT, enable);
    EnableControl(dialog, IDC_PORT_NAME, enable); /* stays read-only in dialog 401 */
    EnableControl(dialog, IDC_ADDRESS, enable);
    EnableControl(dialog, IDC_LPR, enable);
    if (lpr)
        EnableControl(dialog, IDC_BYTE_COUNT, enable);
    EnableControl(dialog, IDC_RAW, enable);
    if (raw) {
        EnableControl(dialog, IDC_RAW_PORT, enable);
        EnableControl(dialog, IDC_RAW_PORT_LABEL, enable);
    }
}

/* The values a save writes, in the order it writes them. */
#define SETTING_ADDRESS 0     /* the port's value under Ports */
#define SETTING_QUEUE 1       /* PrtQName */
#define SETTING_PROTOCOL 2    /* Protocol */
#define SETTING_SERVER_PORT 3 /* SvrPort, written for Raw only */
#define SETTING_COUNT 4

/* A port's settings as the store holds them (or is to hold them). */
typedef struct PortSettings {
    BOOL present[SETTING_COUNT];
    CHAR address[CONFIG_TEXT_SIZE];
    CHAR queueName[CONFIG_TEXT_SIZE];
    DWORD protocol;
    DWORD svrPort;
} PortSettings;

/* Notes the outcome of reading one setting: 0 when it was read or is not
 * there, else the store's error (a value that cannot be read cannot be
 * put back either). */
static DWORD NoteSetting(int outcome, BOOL *present)
{
    *present = outcome == 0;
    if (outcome == 0 || GetStoreError() == ERROR_FILE_NOT_FOUND)
        return 0;
    return GetStoreError();
}

/* Reads the port's stored settings into `old`; 0, or the store's error. */
static DWORD ReadStoredSettings(LPCSTR name, PortSettings *old)
{
    DWORD error = NoteSetting(GetMonitorString(PORTS_SUBKEY, name, old->address),
                              &old->present[SETTING_ADDRESS]);
    if (error == 0)
        error = NoteSetting(GetPortString(name, PORT_QUEUE_VALUE, old->queueName),
                            &old->present[SETTING_QUEUE]);
    if (error == 0)
        error = NoteSetting(GetPortDword(name, PORT_PROTOCOL_VALUE, &old->protocol),
                            &old->present[SETTING_PROTOCOL]);
    if (error == 0)
        error = NoteSetting(GetPortDword(name, PORT_SERVER_PORT_VALUE, &old->svrPort),
                            &old->present[SETTING_SERVER_PORT]);
    return error;
}

/* Writes setting `which` of `settings`, or deletes it when not present. */
static int WriteSetting(LPCSTR name, int which, const PortSettings *settings)
{
    BOOL present = settings->present[which];
    switch (which) {
    case SETTING_ADDRESS:
        return present ? SetMonitorString(PORTS_SUBKEY, name, settings->address)
                       : DeleteMonitorValue(PORTS_SUBKEY, name);
    case SETTING_QUEUE:
        return present ? SetPortString(name, PORT_QUEUE_VALUE, settings->queueName)
                       : DeletePortValue(name, PORT_QUEUE_VALUE);
    case SETTING_PROTOCOL:
        return present ? SetPortDword(name, PORT_PROTOCOL_VALUE, settings->protocol)
                       : DeletePortValue(name, PORT_PROTOCOL_VALUE);
    default:
        return present ? SetPortDword(name, PORT_SERVER_PORT_VALUE, settings->svrPort)
                       : DeletePortValue(name, PORT_SERVER_PORT_VALUE);
    }
}

/* Writes the port's values under MonitorLock, the address first; 0, or the
 * store's error of the first write it refused; `written` says how many of
 * the settings it wrote (before any putting back).  When configuring, the save
 * is whole or not at all: the values a refused save had already replaced
 * are put back (as far as the store lets them), so that the port never
 * prints with a new address and an old queue. */
static DWORD StorePortSetup(const PortSetupData *data, BOOL writeServerPort, int *written)
{
    *written = 0;
    LPCSTR name = data->portName;
    BOOL configuring = data->mode == SETUP_MODE_CONFIGURE;
    PortSettings old = {};
    if (configuring) {
        DWORD error = ReadStoredSettings(name, &old);
        if (error != 0)
            return error;
    }
    /* Configuring finds the port's key there already, and so may adding,
     * when an earlier deletion could not remove it. */
    BOOL keyCreated = CreatePortKey(name) == 0;
    if (!keyCreated && GetStoreError() != ERROR_ALREADY_EXISTS)
        return GetStoreError();

    PortSettings now = {};
    StringCchCopyA(now.address, sizeof now.address, data->address);
    StringCchCopyA(now.queueName, sizeof now.queueName, data->queueName);
    now.protocol = (DWORD)data->protocol;
    now.svrPort = data->svrPort;
    int count = writeServerPort ? SETTING_COUNT : SETTING_SERVER_PORT;
    for (int which = 0; which < count; which++) {
        now.present[which] = TRUE;
        if (WriteSetting(name, which, &now) == 0) {
            *written = which + 1;
            continue;
        }
        DWORD error = GetStoreError();
        if (configuring) {
            while (which-- > 0)
                WriteSetting(name, which, &old); /* best effort */
            if (keyCreated)
                DeletePortKey(name);
        }
        return error;
    }
    return 0;
}

/* Writes the port and ends the dialog: 1 when saved (and, when adding, the
 * record created), 0 when the store refused a write or the record could not
 * be had; storeError then says why. */
void SavePortSetup(HWND dialog)
{
    PortSetupData *data = SetupDataOf(dialog);
    BOOL writeServerPort = FALSE;
    if (IsChecked(dialog, IDC_LPR)) {
        data->protocol =
            IsChecked(dialog, IDC_BYTE_COUNT) ? PROTOCOL_LPR_COUNTED : PROTOCOL_LPR_STREAMED;
    } else if (IsChecked(dialog, IDC_RAW)) {
        data->protocol = PROTOCOL_RAW;
        BOOL converted = FALSE;
        UINT number = GetDlgItemInt(dialog, IDC_RAW_PORT, &converted, FALSE);
        data->svrPort =
            converted && number <= SETUP_MAX_SVR_PORT ? number : SETUP_DEFAULT_SVR_PORT;
        writeServerPort = TRUE;
    }

    CHAR text[SETUP_TEXT_SIZE];
    GetDlgItemTextA(dialog, IDC_ADDRESS, text, sizeof text);
    for (int i = 0; text[i] != '\0'; i++) {
        if (text[i] == ':') {
            text[i] = '\0';
            break;
        }
    }
    StringCchCopyA(data->address, sizeof data->address, text);
    GetDlgItemTextA(dialog, IDC_PORT_NAME, data->portName, sizeof data->portName);

    EnterCriticalSection(&MonitorLock);
    /* When adding, the record is had before anything is written: a port
     * the store holds but the list lacks would print nowhere now and come
     * back at the next start. */
    if (data->mode == SETUP_MODE_ADD && CreatePortRecord(data->portName) == NULL) {
        data->storeError = ERROR_NOT_ENOUGH_MEMORY;
    } else {
        int written = 0;
        data->storeError = StorePortSetup(data, writeServerPort, &written);
        /* A port the store does not hold whole is not added: without its
         * address it would print nowhere.  But the value under Ports is
         * what loads the port at the next start: while the store keeps
         * it, the record stays too, so that the list never lacks a port
         * that will come back (it can be configured or deleted). */
        if (data->storeError != 0 && data->mode == SETUP_MODE_ADD) {
            DeletePortKey(data->portName);
            if (written == 0 || DeleteMonitorValue(PORTS_SUBKEY, data->portName) == 0 ||
                GetStoreError() == ERROR_FILE_NOT_FOUND)
                RemovePortRecord(data->portName);
        }
    }
    LeaveCriticalSection(&MonitorLock);
    EndDialog(dialog, data->storeError == 0 ? 1 : 0);
}

/* OK: the checks in order; each refusal leaves the dialog open. */
static void CheckAndSave(HWND dialog, PortSetupData *data)
{
    if (IsChecked(dialog, IDC_RAW)) {
        BOOL converted = FALSE;
        GetDlgItemInt(dialog, IDC_RAW_PORT, &converted, FALSE);
        if (!converted) {
            RefuseEntry(dialog, SETUP_MSG_INPUT_ERROR, IDC_RAW_PORT);
            return;
        }
    }

    if (data->mode == SETUP_MODE_ADD) {
        CHAR name[SETUP_TEXT_SIZE];
        GetDlgItemTextA(dialog, IDC_PORT_NAME, name, sizeof name);
        if (!IsPortNameTextAllowed(name)) {
            RefuseEntry(dialog, SETUP_MSG_INPUT_ERROR, IDC_PORT_NAME);
            return;
        }
        DWORD loadError = 0;
        int clash = CheckPortNameClash(data->serverName, name, &loadError);
        if (clash == PORT_CLASH_SAME) {
            RefuseEntry(dialog, SETUP_MSG_PORT_EXISTS, IDC_PORT_NAME);
            return;
        }
        if (clash == PORT_CLASH_OVERLAP) {
            RefuseEntry(dialog, SETUP_MSG_PORT_OVERLAPS, IDC_PORT_NAME);
            return;
        }
        if (loadError != 0) { /* the spooler's ports could not be asked for */
            RefuseEntry(dialog, NULL, IDC_PORT_NAME);
            return;
        }
    }

    data->lookupArmed = 1;
    CHAR text[SETUP_TEXT_SIZE];
    CHAR host[RULES_TEXT_SIZE];
    CHAR queue[RULES_TEXT_SIZE];
    GetDlgItemTextA(dialog, IDC_ADDRESS, text, sizeof text);
    SplitAddress(text, host, queue);
    if (queue[0] != '\0' && !IsAddressTextAllowed(queue)) {
        RefuseEntry(dialog, SETUP_MSG_INPUT_ERROR, IDC_ADDRESS);
        return;
    }
    StringCchCopyA(data->queueName, sizeof data->queueName, queue);
    if (host[0] == '\0') {
        RefuseEntry(dialog, SETUP_MSG_INPUT_ERROR, IDC_ADDRESS);
        return;
    }
    StringCchCopyA(data->hostPart, sizeof data->hostPart, host);
    if (!IsAddressTextAllowed(data->hostPart)) {
        RefuseEntry(dialog, SETUP_MSG_INPUT_ERROR, IDC_ADDRESS);
        return;
    }

    if (IsDottedAddress(data->hostPart)) {
        if (!NormalizeDottedAddress(data->hostPart)) {
            SavePortSetup(dialog); /* the address as typed */
            return;
        }
        /* inet_addr reads 010 as octal; the rewritten form is what the
         * user meant, but it must still be an address (not 999.1.1.1). */
        if (inet_addr(data->hostPart) != INADDR_NONE) {
            SetDlgItemTextA(dialog, IDC_ADDRESS, data->hostPart);
            SavePortSetup(dialog);
            return;
        }
    }
    EnableSetupControls(dialog, FALSE);
    PostMessageA(dialog, SETUP_MSG_LOOKUP, 0, 0);
}

/* Starts the background lookup of hostPart; back to editing if it cannot. */
static void StartLookup(HWND dialog, PortSetupData *data)
{
    data->lookupHandle = WSAAsyncGetHostByName(dialog, SETUP_MSG_LOOKUP_DONE, data->hostPart,
                                               data->hostEntry, sizeof data->hostEntry);
    if (data->lookupHandle == NULL) {
        EnableSetupControls(dialog, TRUE);
        SetFocus(GetDlgItem(dialog, IDC_ADDRESS));
    }
}

/* The lookup has ended: the name resolves (save) or it does not (refuse). */
static void EndLookup(HWND dialog, PortSetupData *data, WPARAM handle, LPARAM reply)
{
    /* Only the pending lookup's answer counts.  An answer already queued
     * when the user cancelled (WSACancelAsyncRequest then fails) must not
     * save what the user has gone back to edit. */
    if (data->lookupHandle == NULL || (HANDLE)handle != data->lookupHandle)
        return;
    data->lookupHandle = NULL;
    EnableSetupControls(dialog, TRUE);
    if (WSAGETASYNCERROR(reply) != 0) {
        RefuseEntry(dialog, SETUP_MSG_HOST_UNAVAILABLE, IDC_ADDRESS);
        return;
    }
    SetFocus(GetDlgItem(dialog, IDC_ADDRESS));
    SavePortSetup(dialog);
}

/* Cancel: stops a pending lookup, otherwise closes without saving. */
static void CancelSetup(HWND dialog, PortSetupData *data)
{
    if (data->lookupHandle != NULL) {
        WSACancelAsyncRequest(data->lookupHandle);
        data->lookupHandle = NULL;
        EnableSetupControls(dialog, TRUE);
        SetFocus(GetDlgItem(dialog, IDC_ADDRESS));
        return;
    }
    EndDialog(dialog, 0);
}

static void ShowHelpTopic(HWND dialog, const HELPINFO *info)
{
    for (size_t i = 0; i < sizeof SetupHelpTopics / sizeof SetupHelpTopics[0]; i++) {
        if (SetupHelpTopics[i].controlId == info->iCtrlId) {
            WinHelpA(dialog, SETUP_HELP_FILE, HELP_CONTEXTPOPUP, SetupHelpTopics[i].context);
            return;
        }
    }
}

/* Dialog procedure of dialogs 400 and 401. */
INT_PTR CALLBACK PortSetupDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        PortSetupData *data = (PortSetupData *)lParam;
        data->lookupArmed = 0;
        data->lookupHandle = NULL;
        SetWindowLongPtrA(dialog, GWLP_USERDATA, lParam);
        InitPortSetupDialog(dialog);
        return TRUE; /* the platform focuses the first tab stop */
    }
    PortSetupData *data = SetupDataOf(dialog);
    if (data == NULL)
        return FALSE;

    switch (message) {
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDC_PORT_NAME:
        case IDC_ADDRESS:
        case IDC_RAW_PORT:
            if (HIWORD(wParam) == EN_UPDATE)
                UpdateOkButton(dialog);
            return TRUE;
        case IDC_LPR:
            SelectProtocolControls(dialog, FALSE);
            return TRUE;
        case IDC_RAW:
            SelectProtocolControls(dialog, TRUE);
            return TRUE;
        case IDOK:
            CheckAndSave(dialog, data);
            return TRUE;
        case IDCANCEL:
            CancelSetup(dialog, data);
            return TRUE;
        case IDC_ABOUT:
            DialogBoxParamA(MonitorInstance, MAKEINTRESOURCEA(IDD_ABOUT), dialog,
                            AboutDialogProc, 0);
            return TRUE;
        default:
            return FALSE;
        }
    case SETUP_MSG_LOOKUP:
        StartLookup(dialog, data);
        return TRUE;
    case SETUP_MSG_LOOKUP_DONE:
        EndLookup(dialog, data, wParam, lParam);
        return TRUE;
    case WM_HELP:
        ShowHelpTopic(dialog, (const HELPINFO *)lParam);
        return TRUE; /* also for a control without a topic */
    case WM_DESTROY:
        if (data->lookupArmed && data->lookupHandle != NULL) {
            WSACancelAsyncRequest(data->lookupHandle);
            data->lookupHandle = NULL;
        }
        return FALSE;
    default:
        return FALSE;
    }
}

/* Dialog procedure of the About box. */
INT_PTR CALLBACK AboutDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_COMMAND && LOWORD(wParam) == IDOK) {
        EndDialog(dialog, 1);
        return TRUE;
    }
    if (message == WM_HELP)
        return TRUE; /* no help topics in the About box */
    return FALSE;
}
