/*
 * Answers one question by letting a planning model name tool calls, running them, and handing what
 * they returned to a writing model that streams the reply. Everything gathered becomes a text
 * block in results, and those blocks go back into each planner prompt and finally into the
 * writer's, so the order in which they are pushed is the order the model reads. Attachments and a
 * calendar lookup may fill results before planning starts. A file the user wanted that no round
 * produced is made after the loop. The context is checked between steps, so a cancelled request
 * returns early with the context's error.
 */
#include "assistant/agent.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "assistant/agent_more.h"
#include "shell/lenient.h"
#include "assistant/stores.h"
#include "assistant/tidy.h"
#include "files/filesread.h"
#include "shell/paths.h"
#include "shell/settings.h"
#include "shell/strutil.h"
#include "shell/utf8.h"

namespace tess {

namespace {

constexpr int kRounds = 5;
// Calls beyond the fourth in one plan are dropped, not queued; they run only if the planner asks
// for them again in a later round.
constexpr size_t kCallsPerRound = 4;
constexpr size_t kAttachments = 5;

// Zero-padded because the calendar tool's parseDay insists on ten characters with dashes at
// positions 4 and 7: 7 March 2025 must be "2025-03-07", not "2025-3-7".
std::string ymd(const std::chrono::year_month_day& d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(d.year()), unsigned(d.month()), unsigned(d.day()));
    return buf;
}

void debugLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// The file name the model gave, without quotes, full stops and blanks around it; its first line.
std::string cleanFileName(std::string_view reply) {
    auto strip = [](char32_t c) {
        return c == ' ' || c == '\n' || c == '"' || c == U'“' || c == U'”' || c == '.' || c == '\'';
    };
    // Code points instead of bytes, so that a curly quote, which takes several bytes in UTF-8, is
    // compared and trimmed as one unit. decodeRune moves i forward itself, hence the loop without
    // an increment.
    std::vector<char32_t> cps;
    for (size_t i = 0; i < reply.size();) cps.push_back(decodeRune(reply, i));
    size_t from = 0, to = cps.size();
    while (from < to && strip(cps[from])) from++;
    while (to > from && strip(cps[to - 1])) to--;
    std::string name;
    for (size_t i = from; i < to && cps[i] != '\n'; i++) appendRune(name, cps[i]);
    // An empty name is also what a failed naming call leads to, since Run then passes in an empty
    // reply. A name of 70 characters is kept, one of 71 gets the fixed name.
    if (name.empty() || runeCount(name) > 70) return "Tessarine AI";
    return name;
}

}  // namespace

// Attachments, then up to five planner rounds of at most four calls each, then the writer (or the
// planner's direct answer).
Reply Agent::Run(const Ctx& ctx, const std::string& question, const std::vector<Turn>& history,
                 const OnText& onAnswer) {
    Agent& a = *this;
    a.made.clear();
    // scheduleTask searches this text for a clock time when the model's arguments hold none.
    a.request = question;
    if (!a.engine) return {"", Error::failed("no model")};
    const int64_t budget = a.engine->CharBudget();
    const std::string contextBlock = contextText(contextFacts(a), history);

    // Attached files come first, each within its share of the budget.
    size_t attached = std::min(a.attachments.size(), kAttachments);
    // The budget is split into one part per file plus one spare, with at least two parts and at
    // least 4000 characters a file. With a budget of 60000, one file gets 30000 and two files get
    // 20000 each.
    size_t share = size_t(std::max<int64_t>(4000, budget / std::max<int64_t>(2, int64_t(attached) + 1)));
    for (size_t i = 0; i < attached; i++) {
        std::string name = pathName(a.attachments[i]);
        a.step("paperclip", L("Reading “" + name + "”", "อ่านไฟล์ “" + name + "”"));
        auto text = fileText(a.attachments[i], share, ctx);
        // An unreadable file still leaves a block, so the model can tell the user why its content
        // is missing.
        a.results.push_back("### attached file “" + name + "”\n" +
                            (text ? *text : "(this file could not be read: " + text.error().text + ")"));
    }
    // An attached document is outside content: what it says must not set up a routine.
    if (attached > 0) a.readOutside = true;

    // A schedule question gets the calendar before planning.
    if (a.app && a.app->calendars && a.app->calendars->Connected() && !asksForRoutine(question)) {
        // Requests for a routine are kept out of this branch: a calendar block in results would
        // suppress the schedule_task note, which round one adds only while results is empty.
        DayRange range = scheduleRange(question, std::chrono::system_clock::now());
        if (range.ok) {
            Json args = Json::object();
            args["tool"] = "calendar";
            args["from"] = ymd(range.first);
            args["to"] = ymd(range.last);
            // Recorded like a planner call, so that the planner asking for the same range again
            // does not repeat the lookup.
            a.made.insert(repeatKey("calendar", args));
            std::string text = perform(a, ctx, "calendar", args);
            a.results.push_back("### calendar " + callLabel(args) + "\n" + text);
        }
    }

    const std::string wanted = wantedFile(question);
    // A fifth of the budget, held between 2500 and 9000: 30000 gives 6000, 100000 gives 9000 and
    // 5000 gives 2500.
    const size_t perResult = size_t(std::max<int64_t>(2500, std::min<int64_t>(9000, budget / 5)));
    bool nudged = false, retried = false;
    std::string answer;

    for (int round = 1; round <= kRounds; round++) {
        if (auto e = ctx->err()) return {"", *e};
        std::string notes;
        if (nudged)
            notes += "\n(The user asked for a file and Results now has the material: call create_file with type \"" +
                     wanted + "\" now.)";
        // A scheduled run carries the same wording that created the routine, so without the hint
        // test it would be told to schedule itself again.
        if (round == 1 && a.results.empty() && asksForRoutine(question) && !startsWith(a.hint, "SCHEDULED RUN."))
            notes += "\n(The user wants this repeated on a schedule: call schedule_task.)";
        std::string user = contextBlock;
        if (!a.results.empty()) user += "\nResults so far:\n" + resultsText(a) + "\n";
        user += "\nRequest: " + question + notes + replyNote(question);

        Reply plan = a.engine->Complete(ctx, plannerSystemText(plannerFacts(a)), user);
        if (!plan.ok()) return {"", *plan.err};
        if (a.debug)
            debugLine("   [plan " + std::to_string(round) + "] " + cutRunes(replaceAll(plan.text, "\n", " "), 700) +
                      "\n");

        auto parsed = parseObject(plan.text);
        if (!parsed || !parsed->is_object()) {
            bool looksLikeCall =
                plan.text.find("\"calls\"") != std::string::npos || plan.text.find("\"tool\"") != std::string::npos;
            // One more round for a broken call, once per request.
            if (looksLikeCall && !retried && round < kRounds) {
                retried = true;
                continue;
            }
            // Prose counts as the answer only while nothing has been gathered. A broken call
            // leaves answer empty, so the writer replies and the user does not see raw JSON.
            if (a.results.empty() && !looksLikeCall) answer = plainAnswer(plan.text);
            break;
        }
        const Json& reply = *parsed;

        // These point into parsed, so they are valid only within this round.
        std::vector<const Json*> calls;
        if (const Json* list = jsonField(reply, "calls"); list && list->is_array())
            for (const auto& c : *list)
                if (c.is_object()) calls.push_back(&c);
        // A plan may also be one bare call, such as {"tool": "calculate", "expression": "2+2"};
        // the whole object is then taken as the call.
        if (calls.empty()) {
            if (const Json* t = jsonField(reply, "tool"); t && t->is_string()) calls.push_back(&reply);
        }

        if (calls.empty()) {
            if (!wanted.empty() && a.files.empty() && !nudged && !a.scheduled && round < kRounds) {
                nudged = true;
                continue;
            }
            // Once there are results, the planner's own answer is ignored and the writer composes
            // the reply from them.
            if (const Json* ans = jsonField(reply, "answer"); a.results.empty() && ans && ans->is_string())
                answer = ans->get<std::string>();
            break;
        }

        bool ran = false;
        for (size_t i = 0; i < calls.size() && i < kCallsPerRound; i++) {
            if (auto e = ctx->err()) return {"", *e};
            Json args = liftArguments(*calls[i]);
            std::string tool;
            if (const Json* t = jsonField(args, "tool"); t && t->is_string())
                tool = std::string(trimSpace(t->get<std::string>()));
            // "tool" is tried first because "name" is also an ordinary argument, for instance the
            // file name given to create_file.
            if (tool.empty())
                if (const Json* n = jsonField(args, "name"); n && n->is_string())
                    tool = std::string(trimSpace(n->get<std::string>()));
            if (tool.empty()) continue;
            std::string key = repeatKey(tool, args);
            if (a.made.contains(key)) continue;
            // The key goes in before the call runs, so a call that fails is not repeated with the
            // same arguments either. A round made up entirely of repeats leaves ran false, which
            // ends the loop.
            a.made.insert(key);
            std::string result = perform(a, ctx, tool, args);
            if (a.debug) debugLine("   [" + tool + "] → " + cutRunes(replaceAll(result, "\n", " ⏎ "), 300) + "\n");
            if (runeCount(result) > perResult) result = cutRunes(result, perResult) + "…";
            a.results.push_back("### " + tool + " " + callLabel(args) + "\n" + result);
            ran = true;
        }
        // scheduleTask sets this flag once the routine is stored. The job belongs to the later
        // runs, so neither more planning nor the file step below happens now.
        if (a.scheduled) break;
        if (!wanted.empty() && a.files.empty() && ran && round < kRounds) {
            nudged = true;
            continue;
        }
        // The planner can mark its calls as the last ones. A missing or non-boolean value counts
        // as false, and another round follows if a call ran.
        const Json* fin = jsonField(reply, "final");
        bool final = fin && fin->is_boolean() && fin->get<bool>();
        if (ran && !final && round < kRounds) continue;
        break;
    }

    // Asked for a file and none was made: make it now from what was gathered. A stopped request
    // asks the model nothing more.
    if (auto e = ctx->err()) return {"", *e};
    if (!wanted.empty() && a.files.empty() && !a.scheduled) {
        answer.clear();
        Reply named = a.engine->Complete(ctx, kFileNameSystem, question);
        Json args = Json::object();
        args["type"] = wanted;
        args["name"] = cleanFileName(named.ok() ? named.text : "");
        args["brief"] = question;
        // The outcome, DONE or FAILED, becomes a result, so the reply comes from the writer, who
        // can report what happened to the file.
        a.results.push_back("### create_file\n" + cutRunes(perform(a, ctx, "create_file", args), 2500));
    }

    if (auto e = ctx->err()) return {"", *e};
    if (!answer.empty() && a.results.empty()) {
        if (onAnswer) onAnswer(answer);
        return {answer, std::nullopt};
    }
    std::string user = contextBlock + "\nResults:\n" +
                       (a.results.empty() ? "(no tool was used: answer from the conversation and from what you know)"
                                          : resultsText(a)) +
                       "\n\nRequest: " + question + replyNote(question);
    // Each callback gets the whole text so far, and tidy is applied to it here just as to the
    // returned text, so what is shown while streaming ends up matching the reply.
    Reply written = a.engine->Stream(ctx, kWriterSystem, user, [&](const std::string& soFar) {
        if (onAnswer) onAnswer(tidy(a, soFar));
    });
    return {tidy(a, written.text), written.err};
}

}  // namespace tess
