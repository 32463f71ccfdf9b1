// The chats: their records, the file "chats.json", and the store that keeps them, knows which chats
// are being answered and starts each turn.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/handles.h"
#include "shell/context.h"
#include "shell/engine.h"
#include "shell/error.h"
#include "shell/json.h"
#include "shell/paths.h"
#include "shell/tasks.h"
#include "shell/timestamp.h"

namespace tess {

struct AppStores;

struct Step {
    std::string Icon;
    std::string Text;
};

struct Source {
    std::string Title;
    std::string URL;   // omitted when empty
    std::string Text;  // omitted when empty
};

struct MadeFile {
    std::string Path;
    std::string Name;
};

struct MailDraft {
    std::string Account;
    std::string To;
    std::string Subject;
    std::string Body;
    bool Sent = false;
};

struct Turn {
    std::string ID;
    std::string Question;
    std::string Answer;
    std::vector<Step> Steps;
    std::vector<Source> Sources;
    std::vector<MadeFile> Files;
    std::vector<MailDraft> Drafts;  // omitted when empty
    std::vector<std::string> Attached;
    std::string Error;  // omitted when empty
    bool Done = false;
    int Rating = 0;  // 0, 1 or -1
    Timestamp Date;
    std::string Model;  // omitted when empty
};

struct Chat {
    std::string ID;
    std::string Title;
    Timestamp CreatedAt;
    Timestamp UpdatedAt;
    std::vector<Turn> Turns;
};

struct ChatSummary {
    std::string ID;
    std::string Title;
    Timestamp UpdatedAt;
    int64_t Turns = 0;
    bool Running = false;
};

// A deep copy of one chat for the window.
struct ChatView {
    Chat chat;
    bool Running = false;
    int64_t Rev = 0;
};

Json toJson(const Step& s);
Json toJson(const Source& s);
Json toJson(const MadeFile& f);
Json toJson(const MailDraft& d);
Json toJson(const Turn& t);
Json toJson(const Chat& c);
Json toJson(const ChatSummary& s);
Json toJson(const ChatView& v);
void readJson(JsonReader& r, Step& s);
void readJson(JsonReader& r, Source& s);
void readJson(JsonReader& r, MadeFile& f);
void readJson(JsonReader& r, MailDraft& d);
void readJson(JsonReader& r, Turn& t);
void readJson(JsonReader& r, Chat& c);

inline constexpr size_t kMaxChats = 300;
inline constexpr size_t kTitleChars = 60;        // a chat started by a question
inline constexpr size_t kRenameChars = 120;      // a rename or a posted chat
inline constexpr size_t kConversationTurns = 4;  // earlier turns given to the agent
inline constexpr size_t kConversationAnswerChars = 1200;

// Asked again by Retry, so the model takes another road.
extern const std::string_view kRetryHint;
// Compared with the lower-cased question, in this order: the longer Thai forms come first.
extern const std::vector<std::string_view> kMemoryPrefixes;

// What Send and Retry give back: the chat's id, also on failure when a chat was named.
struct SendResult {
    std::string chat;
    std::optional<Error> err;
    bool ok() const { return !err; }
};

struct Agent;
using EngineMaker = std::function<Result<EnginePtr>(const Ctx&)>;
// Runs the turn's agent; the store's default calls Agent::Run.
using AgentRunner = std::function<Reply(Agent& agent, const Ctx& ctx, const std::string& question,
                                        const std::vector<Turn>& earlier, const OnText& onAnswer)>;

// The earlier turns as the agent gets them: the last four, oldest first, each "User: " question
// "\nAssistant: " answer (its first 1200 characters), joined by blank lines.
std::string conversationText(const std::vector<Turn>& earlier);

class ChatStore {
public:
    // Loads file (a missing or unreadable one gives no chats) and marks every loaded turn done.
    // "feedback.jsonl" is written beside it. app is kept for the turns: its memory and, through the
    // agent, the other stores.
    ChatStore(AppStores* app, std::string file);
    // Stops every running turn and waits for the turns and the learners to end.
    ~ChatStore();
    ChatStore(const ChatStore&) = delete;
    ChatStore& operator=(const ChatStore&) = delete;

    void Save();
    // Chats with turns whose title, question or answer contains q (trimmed, any case); newest first.
    std::vector<ChatSummary> List(std::string_view q) const;
    std::optional<ChatView> Get(const std::string& id) const;
    // The whole answer of the chat route for id, {"ok":true,"chat":VIEW} and a line break, the same
    // bytes as encoding Get's view; built once per change of the chat and shared until the next.
    // Null when there is no such chat.
    std::shared_ptr<const std::string> viewReply(const std::string& id);
    // Excerpts of finished turns with an answer that mention a word of q, at most limit.
    std::vector<std::string> SearchTurns(std::string_view q, size_t limit) const;
    // "" once the file has the change too, else the problem text and the chat is as the file has it.
    [[nodiscard]] std::string Delete(const std::string& id);
    [[nodiscard]] std::string Rename(const std::string& id, std::string_view title);
    // Cancels the turn's work; IsRunning stays true until that work has stored its last changes.
    void Stop(const std::string& id);
    bool IsRunning(const std::string& id) const;
    bool AnyRunning() const;
    // A finished chat of one turn (the daily briefing); gives its id.
    std::string Post(std::string_view title, std::string_view question, std::string_view answer);
    // The chat's live handles, made on first use and kept for the life of the process.
    std::shared_ptr<Handles> handlesFor(const std::string& id);
    // Runs change on the stored turn under the store's lock and raises the chat's revision; does not
    // save. change must not call the store. No such chat or turn: nothing.
    void edit(const std::string& chatID, const std::string& turnID, const std::function<void(Turn&)>& change);
    // The turn is done: its chat moves up and the file is written; then the running entry goes.
    void finish(const std::string& chatID, const std::string& turnID);
    // value 1 or -1; the same value again withdraws the rating.
    void Rate(const std::string& chatID, const std::string& turnID, int value);
    // One line of "feedback.jsonl" for a rated turn.
    void recordFeedback(const Turn& t);
    // Asks the turn's question again, with the retry hint, as a new turn of the same chat.
    SendResult Retry(const std::string& chatID, const std::string& turnID);
    // Adds the question as a new turn and starts answering it on a task of its own (a memory command
    // is answered at once). attachments: full paths in the uploads folder.
    SendResult Send(std::string_view question, const std::string& chatID, const std::vector<std::string>& attachments,
                    const std::string& hint);

    // The size of the loaded file while its buffer is kept for the unchanged chats' bytes; 0 once
    // given back (or when nothing was loaded).
    size_t loadedBytesHeld() const;

    // Builds each turn's engine and runs its agent; tests put stand-ins here before the first Send.
    EngineMaker engineMaker;
    AgentRunner agentRunner;
    // How long a learner may run after a turn.
    std::chrono::milliseconds learnLimit{std::chrono::seconds(180)};

private:
    struct TurnPiece {
        std::shared_ptr<const std::string> json;  // the turn as the view writes it; null when stale
        uint64_t gen = 0;                         // raised by every change of the turn
    };
    struct Entry {
        Chat chat;
        std::shared_ptr<const std::string_view> piece;  // this chat as written in the file; null when stale
        // The view's cache: one answer per chat, valid while gen is unchanged. Every change of the
        // chat, its revision or its running state raises gen.
        uint64_t gen = 0;
        std::vector<TurnPiece> turnPieces;  // by turn index; shorter than Turns when turns were added
        std::shared_ptr<const std::string> reply;
        uint64_t replyGen = 0;
    };
    struct Snapshot {
        uint64_t seq = 0;
        std::vector<std::shared_ptr<const std::string_view>> pieces;
    };
    struct Job {
        std::string chat, turn, question, hint;
        std::vector<std::string> attachments;
        std::vector<Turn> earlier;
        Ctx ctx;
        CancelFn cancel;
    };

    // Reads the open file (and closes it) into chats_, then lets the waiting operations go on.
    void load(int fd);
    // The store's lock, once the file has been read.
    std::unique_lock<std::mutex> lockLoaded() const;
    Entry* findLocked(const std::string& id) const;
    void bumpLocked(const std::string& id);
    // Gives the loaded file's buffer back once its unchanged chats hold less than half of it.
    void releaseFileLocked();
    // Marks the chat changed for both caches; turn is the index of the changed turn, or npos.
    static void changedLocked(Entry& e, size_t turn = std::string::npos);
    Snapshot saveLocked();
    // The write's result, or the result of the newer snapshot written in its place.
    Status write(Snapshot s);
    void work(Job job);
    void learn(std::string question, EnginePtr engine);
    // A task the store waits for at its end; false when no thread could be started.
    bool spawn(std::function<void()> fn);

    AppStores* app_;
    std::string file_;
    std::string feedbackFile_;
    StoreGuard guard_;  // set by the load, before loaded_

    mutable std::mutex mu_;
    mutable std::condition_variable loadedCv_;
    bool loaded_ = false;
    std::vector<std::shared_ptr<Entry>> chats_;
    std::map<std::string, CancelFn> running_;
    std::map<std::string, int64_t> rev_;
    std::map<std::string, std::shared_ptr<Handles>> handles_;
    uint64_t saveSeq_ = 0;
    // The buffer of the loaded file, which the unchanged chats' pieces point into, and its size.
    std::weak_ptr<const std::string_view> loadedFile_;
    size_t loadedBytes_ = 0;

    // Saves never interleave, and an older snapshot never replaces a newer one. Never taken with mu_
    // held: the disk work stays out of the store's lock.
    std::mutex saveMu_;
    uint64_t written_ = 0;
    Status lastWrite_;  // of the snapshot numbered written_

    // Every turn and learner derives from this, so the store's end stops them all.
    Ctx life_;
    CancelFn endLife_;
    TaskGroup tasks_;
};

// "chats.json" in the data folder; app reaches the memory and is handed to each turn's agent.
std::unique_ptr<ChatStore> newChatStore(AppStores* app);

}  // namespace tess
