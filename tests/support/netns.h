/* The test process's private network (see tests/main.cpp). */
#ifndef OVNBR_TESTS_SUPPORT_NETNS_H
#define OVNBR_TESTS_SUPPORT_NETNS_H

/* Enters a new network namespace with loopback up.  Returns true when the
 * process now has a private network (needs root). */
bool EnterPrivateNetwork();
/* Whether EnterPrivateNetwork succeeded in this process. */
bool HasPrivateNetwork();
/* Whether the process runs as root (reserved ports, lpd, namespaces). */
bool IsRoot();

#endif
