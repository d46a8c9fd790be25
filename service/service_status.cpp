#include "service/service_status.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "common/port_number.h"
#include "platform/console.h"
#include "service/service_list.h"
#include "service/service_names.h"
#include "service/service_state.h"

namespace service {

namespace {

// "2026-12-31 08:00:02", as the gateway and the host write their times.
constexpr std::size_t kClockLength = sizeof "2026-12-31 08:00:02" - 1;
// A count as the gateway writes it: up to 20 digits.
constexpr std::size_t kCountCapacity = 24;
constexpr std::size_t kReasonCapacity = kNoteCapacity + 32;
// Every COM port's service at most.
constexpr std::size_t kMaxRows = port_number::kHighest;
constexpr int kColumns = 9;

struct Row {
    unsigned number;
    char instance[sizeof serial::kComPrefix + kMaxPortLength];
    char port[8];
    char device[gateway::kDeviceNameCapacity];
    // The gateway's word for what its line says, "" without one, and the row's.
    const char* lineState;
    const char* state;
    char since[kClockLength + 1];
    char answered[kCountCapacity];
    char noResponse[kCountCapacity];
    char lastAnswer[kClockLength + 1];
    char reason[kReasonCapacity];
    // 0 well, 1 a warning, 2 critical; counted only for a service set to start automatically or not
    // stopped.
    int level;
    bool counted;
};
Row rows[kMaxRows];
std::size_t rowCount = 0;

bool IsClock(const char* text) {
    const char* form = "dddd-dd-dd dd:dd:dd";
    for (std::size_t i = 0; i < kClockLength; ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (form[i] == 'd' ? !digit : text[i] != form[i]) {
            return false;
        }
    }
    return true;
}

void TakeClock(const char* text, char (&clock)[kClockLength + 1]) {
    std::snprintf(clock, sizeof clock, "%.*s", static_cast<int>(kClockLength), text);
}

std::size_t Digits(const char* text) {
    return std::strspn(text, "0123456789");
}

// Takes `start` at `text`; the text after it, or null.
const char* After(const char* text, const char* start) {
    const std::size_t length = std::strlen(start);
    return std::strncmp(text, start, length) == 0 ? text + length : nullptr;
}

// A count at `text` followed by `behind`: the count into `count`, the text after `behind`, or null.
const char* TakeCount(const char* text, const char* behind, char (&count)[kCountCapacity]) {
    const std::size_t digits = Digits(text);
    const char* rest = digits > 0 && digits < sizeof count ? After(text + digits, behind) : nullptr;
    if (rest != nullptr) {
        std::snprintf(count, sizeof count, "%.*s", static_cast<int>(digits), text);
    }
    return rest;
}

// The first place in `text` of `before`, digits, `after`: where `before` begins, with the digits in
// `port`; null when there is none.
const char* FindPortPhrase(const char* text, const char* before, const char* after, char (&port)[8]) {
    for (const char* found = std::strstr(text, before); found != nullptr;
         found = std::strstr(found + 1, before)) {
        const char* digits = found + std::strlen(before);
        const std::size_t count = Digits(digits);
        if (count > 0 && count < sizeof port && After(digits + count, after) != nullptr) {
            std::snprintf(port, sizeof port, "%.*s", static_cast<int>(count), digits);
            return found;
        }
    }
    return nullptr;
}

void CopyPart(char* to, std::size_t capacity, const char* from, const char* end) {
    std::snprintf(to, capacity, "%.*s", static_cast<int>(end - from), from);
}

// The figures that end a gateway's line, if it has them, into the row: where they begin, or the line's
// end.
const char* TakeFigures(Row* row, const char* text) {
    const char* lead = "; exchanges since the gateway started at ";
    const char* figures = nullptr;
    for (const char* found = std::strstr(text, lead); found != nullptr;
         found = std::strstr(found + 1, lead)) {
        figures = found;
    }
    const char* end = text + std::strlen(text);
    if (figures == nullptr) {
        return end;
    }
    const char* rest = figures + std::strlen(lead);
    char answered[kCountCapacity];
    char noResponse[kCountCapacity];
    char withoutReply[kCountCapacity];
    rest = IsClock(rest) ? After(rest + kClockLength, ": ") : nullptr;
    rest = rest != nullptr ? TakeCount(rest, " answered, ", answered) : nullptr;
    rest = rest != nullptr ? TakeCount(rest, " No Response, ", noResponse) : nullptr;
    rest = rest != nullptr ? TakeCount(rest, " without reply; last answer from the card: ", withoutReply)
                           : nullptr;
    if (rest == nullptr ||
        !(std::strcmp(rest, "none yet") == 0 || (IsClock(rest) && rest[kClockLength] == '\0'))) {
        return end;
    }
    std::memcpy(row->answered, answered, sizeof answered);
    std::memcpy(row->noResponse, noResponse, sizeof noResponse);
    if (std::strcmp(rest, "none yet") != 0) {
        TakeClock(rest, row->lastAnswer);
    }
    return figures;
}

// What the gateway's state line says, into the row; a line cut short or of another form leaves what
// it lacks empty.
void ParseLine(Row* row, const char* text) {
    char head[gateway::kStatusCapacity];
    CopyPart(head, sizeof head, text, TakeFigures(row, text));
    char start[sizeof kWaitingLine + sizeof row->instance + 2];
    const char* rest = nullptr;
    std::snprintf(start, sizeof start, "%s%s (", kServingLine, row->instance);
    if ((rest = After(head, start)) != nullptr) {
        row->lineState = "serving";
        const char* phrase = FindPortPhrase(rest, ") on TCP port ", " of the ", row->port);
        if (phrase != nullptr) {
            CopyPart(row->device, sizeof row->device, rest, phrase);
        }
        const char* since = " service since ";
        const std::size_t length = std::strlen(head);
        if (length >= std::strlen(since) + kClockLength &&
            After(head + length - kClockLength - std::strlen(since), since) != nullptr &&
            IsClock(head + length - kClockLength)) {
            TakeClock(head + length - kClockLength, row->since);
        }
        return;
    }
    std::snprintf(start, sizeof start, "%s%s (", kWaitingLine, row->instance);
    if ((rest = After(head, start)) != nullptr) {
        row->lineState = "waiting";
        const char* opened = "), which cannot be opened since ";
        for (const char* found = std::strstr(rest, opened); found != nullptr;
             found = std::strstr(found + 1, opened)) {
            const char* clock = found + std::strlen(opened);
            if (!IsClock(clock) || After(clock + kClockLength, ": ") == nullptr) {
                continue;
            }
            CopyPart(row->device, sizeof row->device, rest, found);
            TakeClock(clock, row->since);
            const char* why = clock + kClockLength + 2;
            const char* meanwhile = " service answers No Response meanwhile";
            const std::size_t length = std::strlen(why);
            const char* phrase = FindPortPhrase(why, "; TCP port ", " of the ", row->port);
            if (phrase != nullptr && length >= std::strlen(meanwhile) &&
                std::strcmp(why + length - std::strlen(meanwhile), meanwhile) == 0) {
                CopyPart(row->reason, sizeof row->reason, why, phrase);
            } else {
                row->port[0] = '\0';
            }
            break;
        }
        return;
    }
    if ((rest = After(head, kGoneLine)) != nullptr) {
        row->lineState = "gone";
        if (IsClock(rest)) {
            TakeClock(rest, row->since);
        }
        std::snprintf(start, sizeof start, ": %s (", row->instance);
        rest = std::strlen(rest) >= kClockLength ? After(rest + kClockLength, start) : nullptr;
        const char* phrase =
            rest != nullptr ? FindPortPhrase(rest, ") went away, opened again at each exchange; TCP port ",
                                             " of the ", row->port)
                            : nullptr;
        if (phrase != nullptr) {
            CopyPart(row->device, sizeof row->device, rest, phrase);
            std::snprintf(row->reason, sizeof row->reason, "the device went away");
        }
        return;
    }
    if ((rest = After(head, kStoppedLine)) != nullptr) {
        row->lineState = "stopping";
        if (IsClock(rest)) {
            TakeClock(rest, row->since);
        }
    } else if (After(head, kStoppingLine) != nullptr) {
        row->lineState = "stopping";
    } else if ((rest = After(head, kNotServingLine)) != nullptr) {
        row->lineState = "ended";
        std::snprintf(row->reason, sizeof row->reason, "%s", rest);
    }
}

// The state of the row from the service manager's status, the start type and the host's note.
void JudgeRow(Row* row, const SERVICE_STATUS_PROCESS& status, DWORD startType, const char* note) {
    const bool automatic = startType == SERVICE_AUTO_START;
    const char* word = IsClock(note) ? note + kClockLength + 1 : "";
    const char* restarting = After(word, kNoteRestarting);
    const char* ended = After(word, kNoteEnded);
    const DWORD exitCode = status.dwWin32ExitCode;
    switch (status.dwCurrentState) {
        case SERVICE_RUNNING:
            if (restarting != nullptr) {
                row->state = "waiting";
                std::snprintf(row->reason, sizeof row->reason, "%s", word);
            } else if (row->lineState[0] == '\0' && std::strcmp(word, kNoteStarting) == 0) {
                row->state = "waiting";
                std::snprintf(row->reason, sizeof row->reason, "starting");
            } else if (row->lineState[0] == '\0') {
                row->state = "serving";
            } else {
                // A gateway that said it ends is about to.
                row->state = std::strcmp(row->lineState, "ended") == 0 ? "stopping" : row->lineState;
            }
            break;
        case SERVICE_START_PENDING:
        case SERVICE_CONTINUE_PENDING:
            row->state = "waiting";
            std::snprintf(row->reason, sizeof row->reason, "starting");
            break;
        case SERVICE_STOPPED:
            // A service never started has ERROR_SERVICE_NEVER_STARTED: that is no failure.
            if (exitCode != NO_ERROR && exitCode != ERROR_SERVICE_NEVER_STARTED) {
                row->state = "failed";
                // The host's cause comes first: it concluded from the gateway's ends.
                if (ended != nullptr) {
                    std::snprintf(row->reason, sizeof row->reason, "%s", ended);
                } else if (std::strcmp(row->lineState, "ended") == 0) {
                    // The gateway said why it ended.
                } else if (exitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
                    std::snprintf(row->reason, sizeof row->reason, "service-specific exit code %lu",
                                  status.dwServiceSpecificExitCode);
                } else {
                    char text[kSystemTextCapacity];
                    FindSystemText(exitCode, text);
                    std::snprintf(row->reason, sizeof row->reason, "exit code %lu%s%s", exitCode,
                                  text[0] != '\0' ? " - " : "", text);
                }
            } else {
                row->state = "stopped";
                if (std::strcmp(row->lineState, "ended") == 0 && word[0] == '\0') {
                    // The gateway said why it ended.
                } else if (word[0] != '\0') {
                    std::snprintf(row->reason, sizeof row->reason, "%s", ended != nullptr ? ended : word);
                } else {
                    std::snprintf(row->reason, sizeof row->reason, "not started");
                }
            }
            break;
        default:
            row->state = "stopping";
            break;
    }
    if (std::strcmp(row->state, row->lineState) != 0 || row->since[0] == '\0') {
        row->since[0] = '\0';
        if (IsClock(note)) {
            TakeClock(note, row->since);
        }
    }
    row->counted = automatic || status.dwCurrentState != SERVICE_STOPPED;
    if (std::strcmp(row->state, "failed") == 0 || (std::strcmp(row->state, "stopped") == 0 && automatic)) {
        row->level = 2;
    } else if (std::strcmp(row->state, "serving") != 0 && std::strcmp(row->state, "stopped") != 0) {
        row->level = 1;
    }
}

// A row for a service that install made; every other service is passed over.
bool AddRow(SC_HANDLE, const ENUM_SERVICE_STATUS_PROCESSA& entry, const QUERY_SERVICE_CONFIGA* config,
            void*) {
    char folder[MAX_PATH];
    const unsigned number =
        config != nullptr ? CardService(entry.lpServiceName, config->lpBinaryPathName, folder) : 0;
    if (number == 0 || rowCount == kMaxRows) {
        return true;
    }
    Row* row = &rows[rowCount++];
    *row = Row{};
    row->number = number;
    row->lineState = "";
    std::snprintf(row->instance, sizeof row->instance, "%s%u", serial::kComPrefix, number);
    char path[MAX_PATH];
    char line[gateway::kStatusCapacity];
    char note[kNoteCapacity];
    StatePath(folder, entry.lpServiceName, path);
    ReadState(path, line, note);
    ParseLine(row, line);
    JudgeRow(row, entry.ServiceStatusProcess, config->dwStartType, note);
    return true;
}

// Every service that install made, into the rows; false, with its message, when the service manager
// cannot be asked.
bool FindRows() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
    if (manager == nullptr) {
        PrintLastError("opening the service manager");
        return false;
    }
    const bool asked = VisitServices(manager, AddRow, nullptr);
    if (!asked) {
        PrintLastError("listing the services");
    }
    CloseServiceHandle(manager);
    return asked;
}

// Appends `piece` to the `length` characters of `out`, cut at its capacity.
void Append(char* out, std::size_t capacity, std::size_t* length, const char* piece) {
    const int wrote = std::snprintf(out + *length, capacity - *length, "%s", piece);
    *length += static_cast<std::size_t>(wrote) < capacity - *length ? static_cast<std::size_t>(wrote)
                                                                    : capacity - *length - 1;
}

// JSON's string of `text`: quote and backslash escaped, control characters as \u00XX; null for "";
// `number` as it stands.
void AppendJson(char* out, std::size_t capacity, std::size_t* length, const char* text, bool number) {
    const auto put = [&](const char* piece) { Append(out, capacity, length, piece); };
    if (text[0] == '\0' || number) {
        put(text[0] == '\0' ? "null" : text);
        return;
    }
    put("\"");
    for (const char* c = text; *c != '\0'; ++c) {
        const unsigned char byte = static_cast<unsigned char>(*c);
        char piece[8] = {*c, '\0'};
        if (byte == '\\' || byte == '"') {
            piece[0] = '\\';
            piece[1] = *c;
            piece[2] = '\0';
        } else if (byte < 0x20 || byte == 0x7f) {
            std::snprintf(piece, sizeof piece, "\\u%04x", byte);
        }
        put(piece);
    }
    put("\"");
}

// A cell of the table: "-" for what is not known, control characters shown as '?'.
void Cell(const char* text, char* cell, std::size_t capacity) {
    std::snprintf(cell, capacity, "%s", text[0] == '\0' ? "-" : text);
    for (char* c = cell; *c != '\0'; ++c) {
        const unsigned char byte = static_cast<unsigned char>(*c);
        if (byte < 0x20 || byte == 0x7f) {
            *c = '?';
        }
    }
}

void Fields(const Row& row, const char* (&fields)[kColumns]) {
    const char* values[kColumns] = {row.instance, row.port,       row.device,     row.state, row.since,
                                    row.answered, row.noResponse, row.lastAnswer, row.reason};
    std::memcpy(fields, values, sizeof values);
}

// A row's cells and a line take at most this much.
constexpr std::size_t kCellCapacity = kReasonCapacity;
constexpr std::size_t kLineCapacity = kColumns * (kCellCapacity + 2);

void PrintJson() {
    const char* keys[kColumns] = {"instance", "port",        "device",      "state", "since",
                                  "answered", "no_response", "last_answer", "reason"};
    const bool numbers[kColumns] = {false, true, false, false, false, true, true, false, false};
    static char line[2 * kLineCapacity];
    console::Print("[");
    for (std::size_t r = 0; r < rowCount; ++r) {
        const char* fields[kColumns];
        Fields(rows[r], fields);
        std::size_t length = 0;
        line[0] = '\0';
        for (int c = 0; c < kColumns; ++c) {
            Append(line, sizeof line, &length, c == 0 ? "{\"" : ", \"");
            Append(line, sizeof line, &length, keys[c]);
            Append(line, sizeof line, &length, "\": ");
            AppendJson(line, sizeof line, &length, fields[c], numbers[c]);
        }
        console::Print("%s\n  %s}", r > 0 ? "," : "", line);
    }
    console::Print("%s]\n", rowCount > 0 ? "\n" : "");
}

void PrintTable() {
    const char* header[kColumns] = {"INSTANCE", "PORT",        "DEVICE",      "STATE", "SINCE",
                                    "ANSWERED", "NO_RESPONSE", "LAST_ANSWER", "REASON"};
    std::size_t width[kColumns];
    char cell[kCellCapacity];
    for (int c = 0; c < kColumns; ++c) {
        width[c] = std::strlen(header[c]);
    }
    for (std::size_t r = 0; r < rowCount; ++r) {
        const char* fields[kColumns];
        Fields(rows[r], fields);
        for (int c = 0; c < kColumns; ++c) {
            Cell(fields[c], cell, sizeof cell);
            if (std::strlen(cell) > width[c]) {
                width[c] = std::strlen(cell);
            }
        }
    }
    static char line[kLineCapacity];
    for (std::size_t r = 0; r <= rowCount; ++r) {
        const char* fields[kColumns];
        if (r > 0) {
            Fields(rows[r - 1], fields);
        }
        std::size_t length = 0;
        for (int c = 0; c < kColumns; ++c) {
            Cell(r == 0 ? header[c] : fields[c], cell, sizeof cell);
            length += static_cast<std::size_t>(std::snprintf(line + length, sizeof line - length, "%-*s  ",
                                                             static_cast<int>(width[c]), cell));
        }
        while (length > 0 && line[length - 1] == ' ') {
            --length;
        }
        line[length] = '\0';
        console::Print("%s\n", line);
    }
}

}  // namespace

int ShowStatus(bool json) {
    if (!FindRows()) {
        return 3;
    }
    // COM numbers in order.
    for (std::size_t i = 1; i < rowCount; ++i) {
        for (std::size_t j = i; j > 0 && rows[j - 1].number > rows[j].number; --j) {
            const Row later = rows[j - 1];
            rows[j - 1] = rows[j];
            rows[j] = later;
        }
    }
    int worst = 0;
    for (std::size_t r = 0; r < rowCount; ++r) {
        if (rows[r].counted && rows[r].level > worst) {
            worst = rows[r].level;
        }
    }
    if (json) {
        PrintJson();
    } else {
        PrintTable();
    }
    return worst;
}

}  // namespace service
