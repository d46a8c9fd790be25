// Tevquery: sends one command to a Tevgate server and, when asked to, prints the card's answer.
#include <cstdio>
#include <cstring>

#include "common/help_request.h"
#include "common/service_name.h"
#include "common/version.h"
#include "common/wire_protocol.h"
#include "platform/console.h"
#include "platform/sockets.h"
#include "query/banner.h"
#include "query/request_building.h"

namespace {

constexpr int kArgumentCount = 3;
// Any name that host-name resolution takes.
constexpr std::size_t kHostNameCapacity = 256;
constexpr std::size_t kReplyCapacity = wire::kReplyBufferCapacity;
constexpr int kNoDelayOn = 1;
// Long enough for a client queued behind a full backlog of ordinary exchanges.
constexpr long kReplyTimeLimitMs = 30000;

void PrintUsage() {
    console::Print("Tevquery V" TEV_VERSION " by the Tevgate developers\n");
    console::Print("======================================\n");
    console::Print("This client program is used with the Tevgate program to access an Oxvel card\n");
    console::Print("over a TCP/IP network.\n\n");
    console::Print("Usage: Tevquery <server> [n|y] <command>\n");
    console::Print("Where: <server> is the name or IP address of the server computer.\n");
    console::Print("       n client will not wait for a response\n");
    console::Print("       y client awaits a response. (the server returns 'No Response' for\n");
    console::Print("         non-responsive commands)\n");
    console::Print("       <command> is the command that is sent to the Oxvel card\n\n");
    console::Print("Note: the Oxvellink service must be registered in the SERVICES file\n");
    console::Print("      on both the client and server computers.\n");
    console::Print("Note: the server computer name must be registered in the HOSTS file\n");
    console::Print("      on the client computer.(or in DNS<--see your local geek)\n\n");
    console::Print("Example: Tevquery myserver y re\n");
    console::Print("       will send the re command to the server named myserver and await a reply.\n");
}

}  // namespace

int main(int argc, char* argv[]) {
    console::WriteOutputAsItHappens();
    // 1 while the run may go on, 0 once help was shown or a step failed. Each stage below tests it
    // first, so a failure skips the stages that follow and control still reaches the cleanup at
    // the end.
    int status = 1;

    // The count is tested first, so argv[1] is read only when all three arguments are there.
    if (argc - 1 != kArgumentCount || command_line::IsHelpRequest(argv[1])) {
        PrintUsage();
        status = 0;
    }
    if (status == 1) {
        query::PrintBanner();
        const int started = net::NetStartup();
        if (started != 0) {
            console::PrintToStdout(console::Priority::kError, "startup failed, rc= %d\n", started);
            status = 0;
        }
    }

    // After help or a failed startup the arguments may be absent, so argv is not touched and the
    // pointers get empty strings.
    const char* server = status == 1 ? argv[1] : "";
    const char* flag = status == 1 ? argv[2] : "";
    const char* command = status == 1 ? argv[3] : "";

    char hostName[kHostNameCapacity];
    net::HostAddress host{};
    if (status == 1) {
        const std::size_t serverLength = std::strlen(server);
        // The buffer must also hold the zero byte: a name of 255 characters fits, one of 256 is
        // refused.
        if (serverLength >= sizeof hostName) {
            console::PrintToStdout(console::Priority::kError,
                                   "server name too long: at most %zu characters\n", sizeof hostName - 1);
            status = 0;
        } else {
            std::memcpy(hostName, server, serverLength + 1);
            if (!net::LookupHost(hostName, &host)) {
                console::PrintToStdout(console::Priority::kError,
                                       "gethostbyname failed - check HOSTS file\n");
                status = 0;
            }
        }
    }

    net::SocketHandle connection = net::kInvalidSocket;
    net::ServicePort port = 0;
    if (status == 1) {
        // A socket that could not be created is not reported here; Connect fails on it later and
        // reports that.
        connection = net::CreateStreamSocket();
        // Turns off the delay that gathers small writes, so that the short request leaves at once.
        // The result is not tested, since the exchange works without it.
        net::SetNoDelay(connection, kNoDelayOn);
        if (!net::LookupService(wire::ServiceName(), wire::kProtocolName, &port)) {
            // The entry's name is put in the message only when it is not the built-in one, so the
            // user can see which name was looked up.
            if (wire::IsBuiltInServiceName()) {
                console::PrintToStdout(console::Priority::kError,
                                       "cannot find service - check SERVICES file\n");
            } else {
                console::PrintToStdout(console::Priority::kError,
                                       "cannot find service %s - check SERVICES file\n", wire::ServiceName());
            }
            status = 0;
        }
    }

    // A request the gateway could not relay whole is refused before it reaches the network.
    char request[query::kRequestCapacity];
    // BuildRequest gives 0 for a request that is too long, and 0 also stands for a stage that was
    // skipped. The test below therefore looks at status as well, or an earlier failure would get a
    // second, misleading message.
    const std::size_t requestLength = status == 1 ? query::BuildRequest(flag, command, request) : 0;
    if (status == 1 && requestLength == 0) {
        console::PrintToStdout(console::Priority::kError,
                               "request too long: flag and command together at most %zu characters\n",
                               query::kMaxFlagAndCommand);
        status = 0;
    }

    if (status == 1) {
        const int connected = net::Connect(connection, host, port);
        if (connected == net::kSocketError) {
            // Read before anything is printed, so that no call made while printing can replace the
            // code.
            const int error = net::NetLastError();
            console::PrintToStdout(console::Priority::kError, "connect failed: rc is %d errno is %d\n",
                                   connected, error);
            status = 0;
        }
    }

    if (status == 1) {
        const int sent = net::Send(connection, request, static_cast<int>(requestLength));
        if (sent == net::kSocketError) {
            const int error = net::NetLastError();
            console::PrintToStdout(console::Priority::kError, "send failed: rc is %d errno is %d\n", sent,
                                   error);
            status = 0;
        }
    }

    // Only the flag's first character decides whether to wait, though the request carries the
    // whole flag. An empty flag passes its zero byte.
    if (status == 1 && wire::WantsReply(flag[0])) {
        char reply[kReplyCapacity];
        // Both start out as a timed-out receive. When WaitReadable gives 0 they stay that way, and
        // the expired wait is reported through the same message as a failed receive.
        int received = net::kSocketError;
        int error = net::TimedOutError();
        const int ready = net::WaitReadable(connection, kReplyTimeLimitMs);
        // A failed wait is not 0 either, so it goes on to Receive, whose own result is then the
        // one reported.
        if (ready != 0) {
            // One byte is held back for the terminator: even a full read leaves reply[received]
            // inside the buffer. A server that closes without answering gives 0, and the value
            // printed is empty.
            received = net::Receive(connection, reply, static_cast<int>(sizeof reply - 1));
            error = net::NetLastError();
        }
        if (received == net::kSocketError) {
            console::PrintToStdout(console::Priority::kError, "recv failed: rc is %d errno is %d\n", received,
                                   error);
        } else {
            reply[received] = '\0';
            console::Print("value received is: %s", reply);
        }
    }

    // The exit code is the result of the cleanup, not status: a failed lookup, connect or receive
    // shows in the messages printed, not in the code.
    return net::NetCleanup();
}
