/*
 * The port setup dialog (dialogs 400 and 401) and the About box (500).
 *
 *   PortSetupData          the dialog's record: starting values and results
 *   PortSetupDialogProc    the setup dialog's procedure
 *   AboutDialogProc        the About box's procedure
 *   InitPortSetupDialog, UpdateOkButton, EnableSetupControls, SavePortSetup
 *                          its steps, each taking the dialog window
 *
 * On OK the entries are checked with the rules of ui/rules.h, a host name
 * is proved to resolve by a background lookup, and the port is written to
 * the configuration store (and, when adding, to the port list).
 */
#ifndef OVNBR_UI_SETUP_H
#define OVNBR_UI_SETUP_H

#include "platform/types.h"
#include "platform/window.h"

#define SETUP_MODE_ADD 1
#define SETUP_MODE_CONFIGURE 2

/* Posted by the dialog to itself to start the host lookup, and by Winsock
 * when the lookup ends (first parameter: the lookup's handle; second: error
 * in the high 16 bits, buffer length in the low 16 bits). */
#define SETUP_MSG_LOOKUP (WM_USER + 1)
#define SETUP_MSG_LOOKUP_DONE (WM_USER + 2)

#define SETUP_TEXT_SIZE 256
#define SETUP_HOST_ENTRY_SIZE 1024 /* Winsock's MAXGETHOSTSTRUCT */

/* The most characters a user can type into each field. */
#define SETUP_NAME_LIMIT 40
#define SETUP_ADDRESS_LIMIT 128
#define SETUP_PORT_NUMBER_LIMIT 5

#define SETUP_DEFAULT_SVR_PORT 9100 /* the raw printing port of most print servers */
#define SETUP_MAX_SVR_PORT 65535

#define SETUP_ERROR_TITLE "Error for TCP/IP Nimbrel Port Setup"
#define SETUP_MSG_INPUT_ERROR "Input error.  Please input again."
#define SETUP_MSG_PORT_EXISTS "The port you have just entered already exists."
#define SETUP_MSG_PORT_OVERLAPS                                  \
    "The port you have just entered cannot be set.\nPart of the " \
    "port name is the same as an existing port name."
#define SETUP_MSG_HOST_UNAVAILABLE \
    "The host you have just entered is not available.\nPlease input again."

#define SETUP_HELP_FILE "OVNBRmon.hlp"

/* The caller's record (a zero-filled local living while the dialog runs);
 * the dialog keeps a pointer to it in its user-data slot. */
typedef struct PortSetupData {
    CHAR portName[SETUP_TEXT_SIZE];  /* in: "" or the port's name; out: the name field */
    CHAR address[SETUP_TEXT_SIZE];   /* in: stored address; out: address field up to its colon */
    DWORD svrPort;                   /* SvrPort: in 9100 or stored; out when Raw is saved */
    LONG protocol;                   /* PROTOCOL_LPR_COUNTED, _LPR_STREAMED or _RAW */
    CHAR queueName[SETUP_TEXT_SIZE]; /* PrtQName: in stored; out the text after the colon */
    CHAR hostPart[SETUP_TEXT_SIZE];  /* the host part being checked and looked up */
    CHAR hostEntry[SETUP_HOST_ENTRY_SIZE]; /* the lookup's answer, never read */
    DWORD lookupArmed;               /* set by every OK that passes the name checks */
    HANDLE lookupHandle;             /* the pending lookup, or NULL */
    LPCSTR serverName;               /* AddPort's server name, for CheckPortNameClash */
    DWORD mode;                      /* SETUP_MODE_ADD or SETUP_MODE_CONFIGURE */
    DWORD storeError;                /* out: why saving failed (the store's error, or
                                      * ERROR_NOT_ENOUGH_MEMORY for the record), else 0 */
} PortSetupData;

/* Dialog procedure of 400 and 401; run with the PortSetupData's address
 * as the creation parameter.  The dialog's result is 1 when the port was
 * saved (and, when adding, its record created), else 0. */
INT_PTR CALLBACK PortSetupDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

/* Dialog procedure of the About box: only its OK (or Enter) closes it,
 * with the result 1. */
INT_PTR CALLBACK AboutDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

/* Fills the fields from the record and sets the controls by protocol. */
void InitPortSetupDialog(HWND dialog);
/* Refills an empty port-number field with 9100 and enables OK exactly when
 * the name and the address have text. */
void UpdateOkButton(HWND dialog);
/* Enables or disables every control but Cancel, the group box and the
 * labels of name and address; the dependent controls only as the selected
 * protocol allows. */
void EnableSetupControls(HWND dialog, BOOL enable);
/* Writes the port to the configuration store (and the port list when
 * adding) and ends the dialog with the result; a write the store refuses
 * ends it with 0 and the store's error in storeError, having put back what
 * that save had replaced (configuring) or removed the new port (adding). */
void SavePortSetup(HWND dialog);

#endif
