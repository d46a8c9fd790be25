/* The leanest Win32 gateway there can be: the ceiling the benchmark sets Tevgate.exe beside. Winsock 1.1
   and the Win32 serial API and no C runtime: accept, receive until a carriage return, write the command to
   its card and, when the flag asks for it, read the answer by the gateway's rule and send it; close. It
   checks nothing and prints one line, once it listens.

   lean.exe COMn [address]: the card's port, and with "address" accept fills an address record, as the
   gateway's design has it (under Wine one more server request, getpeername). Built by the benchmark,
   never shipped. */
#include <windows.h>
#include <winsock.h>

static int HoldsCarriageReturn(const char* bytes, int count) {
    for (int i = 0; i < count; ++i) {
        if (bytes[i] == '\r') {
            return 1;
        }
    }
    return 0;
}

/* The command line's next word: where it starts, its end made a zero byte; the rest behind it. */
static char* NextWord(char** rest) {
    char* word = *rest;
    while (*word == ' ') {
        ++word;
    }
    char* end = word;
    if (*end == '"') {
        ++word;
        ++end;
        while (*end != '\0' && *end != '"') {
            ++end;
        }
    } else {
        while (*end != '\0' && *end != ' ') {
            ++end;
        }
    }
    *rest = *end == '\0' ? end : end + 1;
    *end = '\0';
    return word;
}

void __stdcall Start(void) {
    char* rest = GetCommandLineA();
    NextWord(&rest);
    static char device[32] = "\\\\.\\";
    lstrcpynA(device + 4, NextWord(&rest), sizeof device - 4);
    const int withAddress = lstrcmpA(NextWord(&rest), "address") == 0;

    WSADATA started;
    WSAStartup(0x0101, &started);
    HANDLE card = CreateFileA(device, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    DCB line;
    line.DCBlength = sizeof line;
    GetCommState(card, &line);
    line.BaudRate = 9600;
    line.ByteSize = 8;
    line.Parity = NOPARITY;
    line.StopBits = ONESTOPBIT;
    line.fOutX = 0;
    line.fInX = 0;
    SetCommState(card, &line);
    COMMTIMEOUTS timeouts = {50, 10, 50, 10, 50};
    SetCommTimeouts(card, &timeouts);

    const struct servent* service = getservbyname("Oxvellink", "tcp");
    SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    address.sin_family = AF_INET;
    address.sin_port = service->s_port;
    address.sin_addr.s_addr = INADDR_ANY;
    for (int i = 0; i < 8; ++i) {
        address.sin_zero[i] = 0;
    }
    bind(listener, (const struct sockaddr*)&address, sizeof address);
    listen(listener, 5);
    DWORD moved;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "server is now listening\r\n", 25, &moved, NULL);

    static char request[1024];
    static char answer[128];
    struct sockaddr_in peer;
    for (;;) {
        int peerLength = sizeof peer;
        SOCKET connection = withAddress ? accept(listener, (struct sockaddr*)&peer, &peerLength)
                                        : accept(listener, NULL, NULL);
        int stored = 0;
        int received;
        while (stored < (int)sizeof request &&
               (received = recv(connection, request + stored, (int)sizeof request - stored, 0)) > 0) {
            stored += received;
            if (HoldsCarriageReturn(request + stored - received, received)) {
                break;
            }
        }
        if (stored > 1) {
            WriteFile(card, request + 1, (DWORD)(stored - 1), &moved, NULL);
        }
        if (stored > 0 && (request[0] == 'y' || request[0] == 'Y')) {
            DWORD read = 0;
            ReadFile(card, answer, sizeof answer, &read, NULL);
            send(connection, read > 0 ? answer : "No Response", read > 0 ? (int)read - 1 : 11, 0);
        }
        closesocket(connection);
    }
}
