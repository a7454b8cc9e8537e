/*
 * LPD job submission (RFC 1179) on TCP port 515, and the opening and
 * closing of the streamed connections (streamed LPD and raw).
 *
 *   SubmitCountedJob   the whole job on one connection, each file announced
 *                      with its exact size (protocol 1)
 *   OpenStreamedJob    the connection, and for streamed LPD the control file
 *                      and the announcement of a data file of fixed huge size
 *   CloseStreamedJob   closes it, deletes the control file
 *
 * Every connection takes its start from the configuration value PortNum
 * and moves it on before the walk (TakeSourcePort).
 */
#ifndef OVNBR_LPD_LPD_H
#define OVNBR_LPD_LPD_H

#include "monitor/port.h"
#include "platform/types.h"

#define LPD_SERVER_PORT 515 /* RFC 1179, section 3 */

LONG SubmitCountedJob(PortRecord *record);
LONG OpenStreamedJob(PortRecord *record);
LONG CloseStreamedJob(PortRecord *record);
LONG WriteControlFile(PortRecord *record);
LONG SendJobFile(PortRecord *record, LPCSTR path, LPCSTR lpdFileName, BYTE command);

#endif
