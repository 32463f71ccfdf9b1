// Recorded meetings: the store behind "meetings.json", the transcription of audio pieces by the local
// model server, and the minutes the model writes when a recording stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/assistant_link.h"
#include "shell/context.h"
#include "shell/error.h"
#include "shell/json.h"
#include "shell/paths.h"
#include "shell/tasks.h"
#include "shell/timestamp.h"

namespace tess {

struct MeetingSegment {
    int64_t At = 0;  // seconds from the start
    std::string Text;
};

struct Meeting {
    std::string ID, Title;
    bool Named = false;
    std::string Lang = "th";
    Timestamp Started;
    std::optional<Timestamp> Ended;
    int64_t Seconds = 0;
    std::string Status = "done";
    std::string Error;
    std::vector<MeetingSegment> Segments;
    std::string Summary;
    std::string Model;

    // One line per segment, "[mm:ss] " before each when times are asked for; trimmed.
    std::string transcript(bool times) const;
};

struct MeetingRow {
    std::string ID, Title;
    Timestamp Started;
    int64_t Seconds = 0;
    std::string Status, Preview;
};

Json toJson(const MeetingSegment& s);
Json toJson(const Meeting& m);
Json toJson(const MeetingRow& r);
void readJson(JsonReader& r, Meeting& m);

// ---- transcription ----

// A 44-byte PCM header (one channel, 16 bits) and the samples unchanged.
std::string wavBytes(std::string_view samples, uint32_t rate);
// The text to keep of a speech model's answer: "" for the stock no-speech answers.
std::string heardText(std::string_view text);
// The time limit of one transcription request, a variable so tests can lower it.
inline std::chrono::milliseconds transcribeLimit{std::chrono::seconds(180)};
// Sends one piece (16 kHz mono s16le) to base + "/v1/audio/transcriptions"; language "auto" sends none.
Result<std::string> transcribe(const Ctx& ctx, const std::string& base, const std::string& model,
                               const std::string& lang, std::string_view samples);
// Whether the model server lists "audio" among the model's capabilities; false on any failure.
bool modelHears(const Ctx& ctx, const std::string& base, const std::string& model);

// ---- minutes ----

// Pieces of whole lines (each ending in "\n"), at most max characters unless one line is longer.
std::vector<std::string> splitByLines(std::string_view text, size_t max);
// The minutes' system prompt in the language of the settings.
std::string minutesSystem();
// The system prompt for the notes of one part of a long transcript.
std::string notesSystem();
// The title the model put on its first line ("" for none) and the minutes without it.
struct Minutes {
    std::string text, title;
};
Minutes splitTitle(std::string_view reply);
Result<Minutes> writeMinutes(const Ctx& ctx, const Engine& engine, const std::string& transcript);

// ---- the store ----

class Meetings {
public:
    struct Clocks {
        std::function<Timestamp()> wall = [] { return Timestamp::now(); };
        std::function<std::chrono::steady_clock::time_point()> steady = [] { return std::chrono::steady_clock::now(); };
    };

    // Writes the file's bytes, given in parts; writeFileAtomic unless a test holds or fails it.
    using Writer = std::function<Status(const std::string& path, std::span<const std::string_view> parts)>;

    // Loads file; meetings left unfinished read as done.
    Meetings(AssistantLink* assistant, std::string file, Clocks clocks, Writer write = {});
    // Stops the minutes being written and waits for their tasks.
    ~Meetings();
    Meetings(const Meetings&) = delete;
    Meetings& operator=(const Meetings&) = delete;

    // True while minutes are being written, or will be once a piece still being heard comes back, and
    // while a change is not yet written.
    bool Busy() const;
    std::string Recording() const;
    std::vector<MeetingRow> List() const;
    std::optional<Meeting> Get(const std::string& id) const;
    // The result of the save each change makes (success when nothing changed).
    Status Delete(const std::string& id);
    Status Rename(const std::string& id, std::string_view title);
    // The new meeting and "" , or the problem text.
    std::pair<Meeting, std::string> Start(const Ctx& ctx, std::string_view title, std::string lang);
    // The heard text ("" for a quiet or short piece).
    Result<std::string> AddAudio(const Ctx& ctx, const std::string& id, int64_t at, std::string_view samples);
    Status Stop(const std::string& id);
    // What a save that failed tells the user: the sentence of a file the load kept, else own.
    std::string failedText(std::string own) const { return guard_.failedText(std::move(own)); }
    // "" when the minutes were started or are being written; else the problem.
    std::string Summarise(const std::string& id);
    std::vector<std::string> Search(std::string_view query, int n) const;
    std::vector<Meeting> Since(const Timestamp& instant) const;

    // The installed model that hears, "" when none; cached for 60 s per server address.
    std::string audioModel(const Ctx& ctx);

private:
    struct Job {
        std::string id, transcript, title;
        bool named = false;
    };
    Meeting* findLocked(const std::string& id);
    const Meeting* findLocked(const std::string& id) const;
    // Marks m changed (or the list, after a removal); the next flush writes the file.
    void saveLocked(const Meeting& m);
    void saveLocked();
    // Writes the list as it is now unless a save already wrote it, without holding mu_ while writing.
    // Takes neither lock on entry; a failure is kept and the next change writes again.
    [[nodiscard]] Status flush();
    // Marks the meeting summarising and gives what the minutes task needs.
    Job minutesJobLocked(Meeting& m);
    // What Stop does once nothing is heard any more: minutes, or the no-speech note. Gives a job to start.
    std::optional<Job> finishLocked(Meeting& m);
    void runMinutes(Job job);
    void startMinutes(Job job);

    AssistantLink* assistant_;
    std::string file_;
    StoreGuard guard_;  // set by the load only
    Clocks clocks_;

    mutable std::mutex mu_;
    std::vector<Meeting> list_;
    std::string live_;
    // Pieces of each meeting being transcribed now, and the stopped meetings that wait for them.
    std::map<std::string, int> hearing_;
    std::map<std::string, bool> finishWaiting_;

    std::timed_mutex hear_;

    // Saving. Lock order: saveMu_ before mu_. Each meeting's stored text is kept (json_, beside list_,
    // null when changed since), so a save encodes only what changed and copies pointers under mu_.
    Writer write_;
    std::vector<std::shared_ptr<const std::string>> json_;
    bool unsaved_ = false;  // changed since the last snapshot
    bool writing_ = false;  // a snapshot is being written
    std::mutex saveMu_;     // held from taking a snapshot until it is written, so saves land in order
    Status lastSave_;       // under saveMu_

    std::mutex modelMu_;
    std::optional<std::chrono::steady_clock::time_point> modelAt_;
    std::string modelBase_, modelName_;

    // The minutes tasks: cancelled and waited for on destruction.
    Ctx root_;
    CancelFn cancelRoot_;
    TaskGroup tasks_;
};

// The store on "meetings.json" in the data folder.
std::unique_ptr<Meetings> newMeetings(AssistantLink* assistant);

}  // namespace tess
