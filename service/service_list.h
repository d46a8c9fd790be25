// Every Win32 service that the service manager knows, each with its configuration: the one listing
// that install, status and the commands on every card's service share.
#pragma once

#include <windows.h>

namespace service {

// Given each service's entry and its configuration (nullptr when it cannot be read); false ends the
// listing there.
using ServiceVisitor = bool (*)(SC_HANDLE manager, const ENUM_SERVICE_STATUS_PROCESSA& entry,
                                const QUERY_SERVICE_CONFIGA* config, void* context);

// Calls `visit` for every service until it returns false. False, with the last error set, when the
// service manager cannot list its services (`manager` opened with SC_MANAGER_ENUMERATE_SERVICE).
bool VisitServices(SC_HANDLE manager, ServiceVisitor visit, void* context);

}  // namespace service
