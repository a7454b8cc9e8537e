/* Resource ids of the monitor module. */
#ifndef OVNBR_UI_RESOURCE_H
#define OVNBR_UI_RESOURCE_H

#define IDS_PORT_DESCRIPTION 300 /* "Ovrane TCP/IP Nimbrel Port": monitor and key name */
#define IDS_MONITOR_NAME 307     /* "Ovrane TCP/IP Nimbrel Monitor" */

#define IDD_PORT_SETUP_ADD 400
#define IDD_PORT_SETUP_CONFIGURE 401
#define IDD_ABOUT 500
#define IDB_ABOUT 501

#define IDC_BYTE_COUNT 420
#define IDC_PORT_NAME 410
#define IDC_ADDRESS 413
#define IDC_ABOUT 418
#define IDC_RAW_PORT 419
#define IDC_LPR 425
#define IDC_RAW 426
#define IDC_PORT_NAME_LABEL 430
#define IDC_ADDRESS_LABEL 431
#define IDC_PROTOCOL_GROUP 432
#define IDC_RAW_PORT_LABEL 433

/* Controls of the About box. */
#define IDC_ABOUT_IMAGE 510   /* the bitmap IDB_ABOUT */
#define IDC_ABOUT_VERSION 511 /* "Version 2.021e" */
#define IDC_ABOUT_NOTE 512    /* empty line below OK */

#endif
