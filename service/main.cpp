// TevgateService: keeps Tevgate.exe serving a card as a Windows service.
//
// `TevgateService install <comPort>` registers the service Tevgate<comPort>, started at boot under the
// least privileged account that can open a COM port and listen, and restarted by the service manager
// should the host itself fail; `TevgateService start <comPort>` starts it and waits until it runs;
// `TevgateService stop <comPort>` stops it and waits until it has stopped, also when it is stopping
// already; `TevgateService remove <comPort>` stops it, waits as stop does, and removes it;
// `TevgateService status [--json]` shows every card's service in one table, as tevgate-status does on
// Linux. `stop all` stops every card's service, noting those that ran, `start again` starts those,
// and `remove all` removes every one: what the installer runs at an upgrade and a removal. Started by
// the service manager (`run <comPort> <logFolder>`, the command line install registers), the host
// runs `Tevgate.exe <comPort>` from its own folder in a job object that ends the gateway with the host,
// however the host ends, reports RUNNING once the gateway listens, and starts it again after it ends:
// after one second, and after a wait that doubles up to a minute while runs keep ending within ten
// seconds of their start. A gateway that cannot serve however often it is started leaves the service
// STOPPED with an exit code of its own. The
// gateway's standard output and standard error, and the host's own lines, go to one log per service,
// each line behind the local time to the millisecond, rotated by size. The host never opens the port.
//
// Its starts and stops, and each end of the gateway, are also events in the Application log.
//
// One file per concern: service_install.cpp (install and remove), card_services.cpp (start, and every
// card's service at once), service_run.cpp (the run under the service manager and its restart loop),
// service_log.cpp (the log), service_events.cpp (the Application log's events), fresh_event.cpp (the
// gateway's stop event under a name no other program made first), service_state.cpp (the gateway's
// last state, kept for the status), service_status.cpp (the status), service_names.cpp (what they
// share).
#include <cstring>

#include "platform/console.h"
#include "service/card_services.h"
#include "service/service_install.h"
#include "service/service_log.h"
#include "service/service_names.h"
#include "service/service_run.h"
#include "service/service_status.h"

namespace {

void PrintUsage() {
    console::Print("%s: keeps Tevgate.exe serving the Oxvel card as a Windows service\n", service::kProgram);
    console::Print("Usage: %s install <comPort> [<servicesEntry>]   register the service Tevgate<comPort>,\n",
                   service::kProgram);
    console::Print("           started at boot, listening on the port of <servicesEntry> (Oxvellink)\n");
    console::Print("       %s start <comPort>     start it and wait until it runs\n", service::kProgram);
    console::Print("       %s stop <comPort>      stop it and wait until it has stopped\n",
                   service::kProgram);
    console::Print("       %s remove <comPort>    stop and remove it\n", service::kProgram);
    console::Print("       %s status [--json]     one row for each card's service, as tevgate-status\n",
                   service::kProgram);
    console::Print("       %s stop all            stop every card's service, noting those that ran\n",
                   service::kProgram);
    console::Print("       %s start again         start again those that \"stop all\" stopped\n",
                   service::kProgram);
    console::Print("       %s remove all          stop and remove every card's service\n", service::kProgram);
    console::Print("Run them from an elevated command prompt. RUNNING.txt says more.\n");
}

}  // namespace

int main(int argc, char* argv[]) {
    console::WriteOutputAsItHappens();
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "run") == 0 && service::TakePort(argv[2]) &&
        std::strlen(argv[3]) < sizeof service::logFolder &&
        (argc == 4 || service::TakeServicesEntry(argv[4]))) {
        std::memcpy(service::logFolder, argv[3], std::strlen(argv[3]) + 1);
        return service::RunAsService();
    }
    // A monitoring plugin's exit status, 3 for a usage error too.
    if (argc >= 2 && std::strcmp(argv[1], "status") == 0) {
        if (argc == 2 || (argc == 3 && std::strcmp(argv[2], "--json") == 0)) {
            return service::ShowStatus(argc == 3);
        }
        PrintUsage();
        return 3;
    }
    if (argc == 3 && std::strcmp(argv[1], "stop") == 0 && std::strcmp(argv[2], "all") == 0) {
        return service::StopAll();
    }
    if (argc == 3 && std::strcmp(argv[1], "start") == 0 && std::strcmp(argv[2], "again") == 0) {
        return service::StartAgain();
    }
    if (argc == 3 && std::strcmp(argv[1], "remove") == 0 && std::strcmp(argv[2], "all") == 0) {
        return service::RemoveAll();
    }
    if (argc < 3 || !service::TakePort(argv[2])) {
        PrintUsage();
        return 1;
    }
    if (std::strcmp(argv[1], "install") == 0 &&
        (argc == 3 || (argc == 4 && service::TakeServicesEntry(argv[3])))) {
        return service::Install();
    }
    if (argc == 3 && std::strcmp(argv[1], "start") == 0) {
        return service::Start();
    }
    if (argc == 3 && std::strcmp(argv[1], "stop") == 0) {
        return service::Stop();
    }
    if (argc == 3 && std::strcmp(argv[1], "remove") == 0) {
        return service::Remove();
    }
    PrintUsage();
    return 1;
}
