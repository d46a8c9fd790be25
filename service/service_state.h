// The service's last state, kept for `TevgateService status` in a small file beside the log
// (Tevgate<comPort>.state): the gateway's last state line, as it wrote it to its output, and the host's
// own last word on the gateway's run, behind its local time ("2026-12-31 08:00:02 starting"). The host
// writes the whole record in one write of a fixed size at the file's start, so that a reader finds the
// one before or the one after; `remove` deletes it with the service.
#pragma once

#include <windows.h>

#include <cstddef>

#include "gateway/card.h"

namespace service {

// Room for the host's note: its time, its word and the gateway's start failure.
constexpr std::size_t kNoteCapacity = 2 * MAX_PATH + 640;
// The record as written: the line, the note, each ended by CR LF, and zero bytes after them.
constexpr std::size_t kStateRecordCapacity = 4096;
static_assert(gateway::kStatusCapacity + kNoteCapacity + 4 <= kStateRecordCapacity,
              "the record must hold the longest line and note");

// The host's words in its note, behind its time.
constexpr char kNoteStarting[] = "starting";
constexpr char kNoteRestarting[] = "restarting after: ";
constexpr char kNoteStopped[] = "stopped on request";
constexpr char kNoteEnded[] = "ended: ";

// How the gateway's state lines begin (gateway/card.cpp), which the host keeps and status reads: a
// serving or a waiting line goes on with the port's COM name and " (".
constexpr char kServingLine[] = "serving ";
constexpr char kWaitingLine[] = "waiting for ";
constexpr char kGoneLine[] = "without its card since ";
constexpr char kStoppedLine[] = "stopped on request at ";
constexpr char kStoppingLine[] = "stopping: ";
constexpr char kNotServingLine[] = "not serving: ";

// The record's path for the service `name` whose log is in `folder`.
void StatePath(const char* folder, const char* name, char (&path)[MAX_PATH]);
// The log's folder that a host's command line names ("...\TevgateService.exe" run <comPort>
// "<logFolder>" ...), for the COM port's number `port`; false when it is no such command line.
bool FolderOfCommandLine(const char* commandLine, const char* port, char (&folder)[MAX_PATH]);
// The COM port's number of a service that install made: its name Tevgate<comPort> and its command
// line this program's "run <comPort> "<logFolder>"", the log's folder into `folder`; 0 for any other.
unsigned CardService(const char* name, const char* commandLine, char (&folder)[MAX_PATH]);
// Deletes the record of this program's service, found from its command line (`service` opened with
// SERVICE_QUERY_CONFIG).
void DeleteState(SC_HANDLE service);

// The host's side, for this program's service: the gateway's output as it comes, whose state lines
// (those that lifecycle::NotifyState writes) it keeps, and the host's note, which a new gateway's start
// (kNoteStarting) also clears the line for. Each change is written at once; a record that cannot be
// written is left as it was.
void TakeGatewayOutput(const char* bytes, DWORD count);
void NoteHostState(const char* word, const char* text);

// The reader's side: the record of `path`, its line and its note, empty when it has none or when it
// was written before the system started, as a volatile record would be gone.
void ReadState(const char* path, char (&line)[gateway::kStatusCapacity], char (&note)[kNoteCapacity]);

}  // namespace service
