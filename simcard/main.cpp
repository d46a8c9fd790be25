// oxvel-sim: a simulated Oxvel card on a pseudo-terminal, for trying Tevgate without a card.
//
// It links the pseudo-terminal's device where it is told (say $TEVGATE_DEVICE_DIR/COM5) and answers each
// command that ends in a carriage return:
//   *IDN?   OXVEL,SIMULATED CARD,0,1.0 and a carriage return
//   re      a reading of three digits and a carriage return: 100 first, one more each time, after 999
//           100 again
//   other   nothing, as a card does for a command that has no answer
// With --pace it sends its answers at the line speed of 9600 baud, one byte every 1.04 ms; with
// --silent it answers nothing. It runs until it is interrupted or terminated, then removes the link
// and prints how many commands it received.
//
// It gives the pseudo-terminal to the group dialout, mode 0660, as udev does a serial port's device:
// a pseudo-terminal is made the group tty's, mode 0620, which only its owner may open for reading,
// and a service that runs as a dynamic user in dialout (Tevgate@.service) could not open it. A user
// who may not give it to dialout keeps it as it was made, which serves that user, and is told so.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

namespace {

constexpr std::string_view kIdentity = "OXVEL,SIMULATED CARD,0,1.0\r";
constexpr int kFirstReading = 100;
constexpr int kLastReading = 999;
// 10 bit times a byte at 9600 baud.
constexpr long kByteTimeNs = 1041667;
constexpr std::size_t kCommandCapacity = 1024;
constexpr const char* kSerialGroup = "dialout";
constexpr mode_t kSerialMode = 0660;

volatile sig_atomic_t stopRequested = 0;

void RequestStop(int) {
    stopRequested = 1;
}

void Usage() {
    std::fprintf(stderr, "Usage: oxvel-sim [--pace] [--silent] <link>\n");
}

void GiveToSerialGroup(int slave, const char* slaveName) {
    const group* serial = getgrnam(kSerialGroup);
    if (serial == nullptr) {
        std::fprintf(stderr, "oxvel-sim: %s stays as it was made: there is no group %s\n", slaveName,
                     kSerialGroup);
        return;
    }
    if (fchown(slave, static_cast<uid_t>(-1), serial->gr_gid) != 0 || fchmod(slave, kSerialMode) != 0) {
        std::fprintf(stderr, "oxvel-sim: %s stays as it was made, not group %s with mode %04o: %s\n",
                     slaveName, kSerialGroup, static_cast<unsigned>(kSerialMode), std::strerror(errno));
    }
}

void SendAnswer(int master, std::string_view answer, bool paced) {
    if (!paced) {
        if (write(master, answer.data(), answer.size()) < 0) {
            std::perror("oxvel-sim: write");
        }
        return;
    }
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (char byte : answer) {
        if (write(master, &byte, 1) < 0) {
            std::perror("oxvel-sim: write");
            return;
        }
        next.tv_nsec += kByteTimeNs;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    bool paced = false;
    bool silent = false;
    const char* link = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--pace") {
            paced = true;
        } else if (argument == "--silent") {
            silent = true;
        } else if (link == nullptr && !argument.empty() && argument[0] != '-') {
            link = argv[i];
        } else {
            Usage();
            return 2;
        }
    }
    if (link == nullptr) {
        Usage();
        return 2;
    }

    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("oxvel-sim: pseudo-terminal");
        return 1;
    }
    const char* slaveName = ptsname(master);
    // Holding the slave side keeps the line up while the gateway closes and reopens it.
    const int slave = open(slaveName, O_RDWR | O_NOCTTY);
    termios line{};
    if (slave < 0 || tcgetattr(slave, &line) != 0) {
        std::perror("oxvel-sim: pseudo-terminal");
        return 1;
    }
    cfmakeraw(&line);
    tcsetattr(slave, TCSANOW, &line);
    // Before the link appears, so that whoever waits for the link can open the device at once.
    GiveToSerialGroup(slave, slaveName);
    unlink(link);
    if (symlink(slaveName, link) != 0) {
        std::fprintf(stderr, "oxvel-sim: cannot link %s: %s\n", link, std::strerror(errno));
        return 1;
    }

    struct sigaction stop {};
    stop.sa_handler = RequestStop;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);

    std::printf("oxvel-sim: card on %s, linked as %s%s%s\n", slaveName, link, paced ? ", paced" : "",
                silent ? ", silent" : "");
    std::fflush(stdout);

    char command[kCommandCapacity];
    std::size_t commandLength = 0;
    long commandsReceived = 0;
    int reading = kFirstReading;
    while (stopRequested == 0) {
        pollfd watched{master, POLLIN, 0};
        if (poll(&watched, 1, 200) <= 0) {
            continue;
        }
        char received[256];
        const ssize_t count = read(master, received, sizeof received);
        if (count <= 0) {
            continue;
        }
        for (ssize_t i = 0; i < count; ++i) {
            if (received[i] != '\r') {
                if (commandLength < sizeof command) {
                    command[commandLength++] = received[i];
                }
                continue;
            }
            ++commandsReceived;
            const std::string_view text(command, commandLength);
            commandLength = 0;
            if (silent) {
                continue;
            }
            if (text == "*IDN?") {
                SendAnswer(master, kIdentity, paced);
            } else if (text == "re") {
                char answer[16];
                std::snprintf(answer, sizeof answer, "%03d\r", reading);
                reading = reading == kLastReading ? kFirstReading : reading + 1;
                SendAnswer(master, answer, paced);
            }
        }
    }

    unlink(link);
    std::printf("oxvel-sim: %ld commands received\n", commandsReceived);
    return 0;
}
