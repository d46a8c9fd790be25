#include "service/service_list.h"

namespace service {

bool VisitServices(SC_HANDLE manager, ServiceVisitor visit, void* context) {
    // Large enough for a few hundred services a call; more are fetched in further calls.
    alignas(ENUM_SERVICE_STATUS_PROCESSA) static char entries[64 * 1024];
    // Room for any service's configuration, its command line included.
    alignas(QUERY_SERVICE_CONFIGA) static char configuration[8 * 1024];
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(configuration);
    DWORD resume = 0;
    for (;;) {
        DWORD needed = 0;
        DWORD count = 0;
        const BOOL done = EnumServicesStatusExA(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32,
                                                SERVICE_STATE_ALL, reinterpret_cast<BYTE*>(entries),
                                                sizeof entries, &needed, &count, &resume, nullptr);
        if (!done && GetLastError() != ERROR_MORE_DATA) {
            return false;
        }
        const auto* found = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSA*>(entries);
        for (DWORD i = 0; i < count; ++i) {
            SC_HANDLE service = OpenServiceA(manager, found[i].lpServiceName, SERVICE_QUERY_CONFIG);
            const bool configured =
                service != nullptr && QueryServiceConfigA(service, config, sizeof configuration, &needed);
            if (service != nullptr) {
                CloseServiceHandle(service);
            }
            if (!visit(manager, found[i], configured ? config : nullptr, context)) {
                return true;
            }
        }
        if (done) {
            return true;
        }
    }
}

}  // namespace service
