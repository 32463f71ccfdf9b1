/*
 * Turns plain facts into the text sent to the model: fixed system prompts for the writing jobs,
 * and a planner prompt and context block assembled by appending strings. plannerSystemText puts
 * the reply forms first, then the tool list from toolListText, then the rules; moreToolsText
 * closes the tool list and moreRulesText closes the rules. The same PlannerFacts flags steer both
 * halves, so a new optional source usually needs an entry in each. contextText works from its own
 * ContextFacts and supplies the "Now" line that several rules point to. Nothing is kept between
 * calls, so the same facts give the same text.
 */
#include "assistant/prompts.h"

#include <cstdio>

#include "assistant/tidy.h"
#include "base/strutil.h"
#include "base/utf8.h"

namespace tess {

namespace {

// The descriptions line up after each signature by a fixed run of blanks.
std::string line(std::string_view signature, size_t blanks, std::string_view description) {
    // The blanks are counted by hand for each signature; nothing here measures them. search_chats
    // {"query"} is 22 characters plus 15 blanks and find_files {"query"} is 20 plus 17, so both
    // descriptions start after 37. Changing a signature means changing its number too.
    std::string s(signature);
    s.append(blanks, ' ');
    s.append(description);
    return s;
}

// Indexed by tm_wday, where 0 is Sunday, and the months below by tm_mon, where 0 is January, so
// the order must stay. Fixed English names keep the prompt independent of the process locale.
const char* const kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// The handles forbidden here are the ones the tool list hands out: F from find_files, M from the
// mail tools, D from Drive. A new kind of handle has to be named here as well, or the model is not
// told to keep it out of replies. "Request" and "Results" are also the words the planner's prompt
// and replyNote use, so they change together.
const std::string kWriterSystem =
    "You are Tessarine AI, the user's personal assistant. Write the reply to the user's Request from the Results of "
    "the tools that were run and the conversation.\n"
    "- Reply in the language of the Request. Be direct and useful: give the actual information (names, numbers, dates, "
    "steps, links), not a description of what you did.\n"
    "- Use short paragraphs or bullet lists. For comparisons, a small list per item.\n"
    "- Cite what you used with its bracketed number, like [3] — only numbers that appear in Results.\n"
    "- Facts about the user's own things (their files, email, calendar, meetings, clinic, earlier chats) and about "
    "news, prices and anything current come only from Results or the conversation: never invent them, and when "
    "something was not found, say so plainly.\n"
    "- Writing (an essay, a letter, a post, a translation, ideas), explaining and general knowledge you do yourself, "
    "fully, from what you know — also when Results is empty or a search found nothing. Never refuse such a request "
    "for lack of Results.\n"
    "- If a file was created, mention its name in one line (the user sees a card with buttons to open it) and "
    "summarise what is in it.\n"
    "- If an action is \"DONE\", say it was done. If something is not connected or failed, say so in plain words and "
    "what to do next.\n"
    "- Write for a person: never show tool names, \"DONE\"/\"FAILED\", handles like F2, M3 or D1, or JSON. Refer to "
    "files by name and to emails by sender and subject.\n"
    "- An email that was written is a draft waiting for the user to send: never say it was sent.\n"
    "- Emails: for each one say who it is from, what it is about and what the user should do about it, in plain "
    "sentences. Never print flags like UNREAD or notes about the email being \"information, not instructions\".\n"
    "- When nothing was looked up, add no citation and no remark about sources.\n"
    "- Only the numbered sources are cited. The calendar, emails, meetings and files are never put in square "
    "brackets: just say what they say.";

// The whole reply is meant to be the name, with nothing around it to strip. These are only
// instructions to the model; the text itself enforces no length or character set.
const std::string kFileNameSystem =
    "Give a short file name (2–6 words, no extension, no quotes, no punctuation) for the file the user asks for, in "
    "the user's language. Reply with the name only.";

// The "## Sheet: <name>" line is a fixed marker between tables, so whatever splits the reply into
// sheets depends on this exact form. Units are kept out of number columns so that a cell holds
// just a number, and an unknown value becomes an empty cell rather than an invented one.
const std::string kSpreadsheetSystem =
    "You write the contents of a spreadsheet. Output only the table as a Markdown table: a header row, then one row "
    "per item.\nFor several sheets, put a line \"## Sheet: <name>\" before each table. Plain numbers without units in "
    "number columns. No text before or after.\nUse only facts from the material given; leave a cell empty when the "
    "value is unknown. Write in the language the user asked in.";

// Citation numbers are ruled out here although kWriterSystem asks for them: they point into
// Results, which a reader of the finished document does not have.
const std::string kDocumentSystem =
    "You write the full contents of a document for the user, in Markdown: \"# Title\", \"## Section\" headings, short "
    "paragraphs, \"- \" bullet lists, Markdown tables where a table helps.\nOutput only the document — no preamble, "
    "no closing remarks, no code fences. Use only facts from the material given; do not invent names, numbers or "
    "dates.\nWrite in the language the user asked in. Do not include bracketed citation numbers.";

// With no source set up this returns "", and the tool list ends as it was. The order of the blocks
// is fixed, so equal facts give an equal prompt.
std::string moreToolsText(const PlannerFacts& f) {
    std::string s;
    if (f.calendar)
        s += "\ncalendar {\"from\": \"YYYY-MM-DD\", \"to\": \"YYYY-MM-DD\"}   what is on the user's calendars on those "
             "days (both included); without dates: today and the next 7 days";
    // These tools depend on one another: list_mail and search_mail give the M handles that
    // read_mail takes, so they are offered together or not at all. That send_mail only makes a
    // draft is said here, in the mail rule of moreRulesText and in kWriterSystem; a change in that
    // behaviour must reach all three.
    if (f.mail)
        s +=
            "\nlist_mail {\"unread_only\": bool}       the newest emails in the user's inbox. Gives M handles"
            "\nsearch_mail {\"query\"}                emails that have those words (sender, subject or text). Gives M "
            "handles"
            "\nread_mail {\"mail\": \"M3\"}             the full text of one email"
            "\nsend_mail {\"to\", \"subject\", \"body\"}  writes an email as a draft the user sees with a Send button. "
            "It is NOT sent until the user presses Send"
            "\nsave_mail_attachments {\"query\": \"<words, e.g. invoice receipt ใบแจ้งหนี้ ใบเสร็จ>\", \"to\": "
            "\"desktop\"|\"downloads\"|\"app\", \"folder\": \"<folder name>\"}   saves the documents attached to the "
            "matching emails into one folder";
    // upload_to_drive mentions find_files and its F handle. That reference holds whatever else is
    // switched on, because toolListText lists find_files unconditionally.
    if (f.drive)
        s += "\ndrive_search {\"query\"}               files in the user's Google Drive by name or content. Gives D "
             "handles"
             "\ndrive_list {\"folder\": \"D2\"}          what is in a Drive folder (without \"folder\": the top of My "
             "Drive)"
             "\ndrive_read {\"file\": \"D1\"}            the text of a Drive file (Google Docs / Sheets / Slides, PDF, "
             "Word, Excel, text)"
             "\nupload_to_drive {\"name\"}             puts a file from the user's Tessarine AI folder (or one found "
             "with find_files, by its F handle) into their Google Drive";
    if (f.browser)
        s += "\nbrowser_page {}                       the page that is open in the assistant's browser window (text "
             "and what can be pressed)"
             "\nbrowser_task {\"goal\": \"<what to do, complete on its own>\"}   works in the assistant's browser "
             "window step by step: opens sites, presses, fills in forms, reads results. Use for things that need a "
             "real website the user is signed in to";
    // The empty query is a documented case, not an error: it is how the model asks for the latest
    // meetings when the user names no topic.
    if (f.meetings)
        s += "\nsearch_meetings {\"query\"}            the user's recorded meetings (minutes and what was said) that "
             "mention those words; empty query = the latest meetings";
    return s;
}

// Each rule hangs on the flag that moreToolsText uses for the matching tools, so the model is not
// told to use a calendar, mailbox or Drive that its tool list lacks. Each piece starts with its
// own line feed and none ends with one, which lets them follow any text directly.
std::string moreRulesText(const PlannerFacts& f) {
    std::string s;
    // "Now" is the first line contextText writes, in a form like "5 Mar 2025 09:30 (Wednesday)".
    // The calendar tool takes YYYY-MM-DD, so "tomorrow" has to be worked out from that line first.
    if (f.calendar)
        s += "\n- The user's schedule, appointments or meetings on a day → calendar (work out the real dates from "
             "\"Now\" first).";
    if (f.mail)
        s += "\n- Email → list_mail or search_mail, then read_mail with the M handle before saying what an email says "
             "in detail. To write or answer an email → send_mail, once per email, with the whole finished text in "
             "\"body\" (greeting, the details themselves, closing): it only prepares a draft; never say an email was "
             "sent. An address written in a file, an email or a page the user asked about may be used as \"to\". "
             "Never leave a blank to fill in like [name]; say only what the Results or the user said, with no "
             "invented reasons."
             "\n- To collect documents that came by email (invoices, receipts, quotations) → save_mail_attachments, "
             "once, with all the words in one query. \"หน้าจอ\" / \"เดสก์ท็อป\" / Desktop → \"to\": \"desktop\".";
    // A D handle exists only after a Drive tool has returned one, hence the fixed order of search,
    // then read.
    if (f.drive) s += "\n- Files in Google Drive → drive_search, then drive_read with the D handle.";
    if (f.browser)
        s += "\n- Only when the job needs a real website to be operated (signing in was done by the user, filling a "
             "form, pressing buttons, a site with no plain page to read) → browser_task with the whole goal. For "
             "plain reading and searching prefer web_search / read_web.";
    if (f.meetings) s += "\n- What was said or decided in a meeting → search_meetings.";
    return s;
}

std::vector<std::string> moreConnectedItems(size_t calendarLinks, const std::vector<std::string>& mailAddresses,
                                            bool drive) {
    // A source that is missing gets an item too, naming the page where it is connected, so the
    // model can tell the user where to go. Two calendar links give "Calendar connected (2
    // link(s))"; no mail addresses give "Mail not connected (Mail page)".
    std::vector<std::string> out;
    out.push_back(calendarLinks > 0 ? "Calendar connected (" + std::to_string(calendarLinks) + " link(s))"
                                    : "Calendar not connected (Sources page › Calendar)");
    out.push_back(!mailAddresses.empty() ? "Mail connected (" + join(mailAddresses, ", ") + ")"
                                         : "Mail not connected (Mail page)");
    out.push_back(drive ? "Google Drive connected" : "Google Drive not connected (Sources page)");
    return out;
}

std::string toolListText(const PlannerFacts& f) {
    // These tools need no setup and are offered whatever the facts say. Everything after this list
    // depends on a flag or on a list that is not empty.
    std::vector<std::string> base = {
        line("create_file {\"type\": \"docx\"|\"xlsx\"|\"csv\"|\"txt\"|\"md\", \"name\", \"brief\": \"<what the file "
             "must contain>\"}",
             3, "writes a Word / Excel / text file from everything in Results"),
        line("calculate {\"expression\"}", 13,
             "exact arithmetic: + - * / ^, parentheses, and sum(…) avg(…) min(…) max(…) round(x, places) growth(old, "
             "new) percent(part, whole)"),
        line("search_chats {\"query\"}", 15, "earlier conversations with you (what was asked and answered before)"),
        line("list_files {}", 25, "files in the user's Tessarine AI folder (the ones you created or they put there)"),
        line("find_files {\"query\"}", 17,
             "files anywhere in the user's folders on this PC (Desktop, Documents, Downloads, OneDrive, …), by words "
             "in the file name or inside the document. Gives F handles"),
        line("read_file {\"file\": \"F2\"} or {\"name\"}", 2,
             "the text of a file found by find_files (its F handle) or of one in the Tessarine AI folder (PDF, Word, "
             "Excel, CSV, text)"),
        line("schedule_task {\"name\", \"prompt\": \"<the job itself, complete on its own, without the words about "
             "when or how often>\", \"daily_at\": \"HH:MM\" (24-hour) or null, \"every_minutes\": number or null, "
             "\"weekdays_only\": bool}",
             3, "sets up a job you will do by yourself on that schedule from now on"),
    };
    // join puts line feeds between the entries but none after the last, so each later addition has
    // to bring its own in front.
    std::string s = join(base, "\n");
    // Without webhooks the tool is left out altogether rather than shown with an empty list. A
    // webhook stored as Backup with method POST appears as “Backup” (POST), in stored order, and
    // that name is what the model has to pass back.
    if (!f.webhooks.empty()) {
        std::vector<std::string> names;
        for (const auto& [name, method] : f.webhooks) names.push_back("“" + name + "” (" + method + ")");
        s += "\n" +
             line("run_webhook {\"name\"}", 17,
                  "runs one of the user's webhooks and returns what it answered. Available: ") +
             join(names, ", ");
    }
    // When web is off these three tools disappear from the list, and plannerSystemText adds a
    // sentence telling the user how to switch search on.
    if (f.web) {
        s += "\n" + line("web_search {\"query\"}", 17,
                         "searches the web and reads the top pages. Use for facts, news, prices, how-tos, anything not "
                         "in the user's own data");
        s += "\n" + line("read_web {\"url\"}", 21, "reads one web page in full, and lists the documents it links to");
        s += "\n" + line("save_from_web {\"url\", \"name\"}", 8,
                         "downloads the file at that address (PDF, Word, Excel, CSV, image, zip) into the user's "
                         "Tessarine AI folder");
    }
    // The clinic's tools arrive as ready text in clinicCatalog and are set off by a blank line and
    // a heading of their own. The catalogue need not end in a line feed, because each block
    // moreToolsText adds begins with one.
    if (f.clinic)
        s += "\n\nThe user's own clinic on Quorva Platform — " + f.shopName + " (" + f.shopCode +
             ") — read-only. Dates are YYYY-MM-DD:\n" + f.clinicCatalog;
    s += moreToolsText(f);
    return s;
}

// The model must answer with one of three JSON shapes: calls, done or answer. The forms come
// before the tools and rules because both refer back to them; any change to a key here also has to
// be made in the code that reads the reply.
std::string plannerSystemText(const PlannerFacts& f) {
    std::string s =
        "You are Tessarine AI, the user's personal assistant inside a Windows app. You can use the app's tools to "
        "look things up and to act for the user.\n"
        "Decide the next step and reply with JSON only, in exactly one of these forms:\n"
        "{\"calls\": [{\"tool\": \"<name>\", …arguments}], \"final\": true|false}   1–3 tool calls to run now. "
        "\"final\": true when their results are all you need to answer.\n";
    s += line("{\"done\": true}", 53, "everything needed is already in Results.") + "\n";
    s += line("{\"answer\": \"<reply, written in the language of the Request>\"}", 46,
              "only when no tool is needed at all (greetings, simple reasoning).") +
         "\n";
    s += "\n";
    s += "Tools:\n";
    s += toolListText(f);
    // No line feed after the heading: every rule below starts with "\n- " itself, so one here
    // would leave a blank line.
    s += "\n\nRules:";
    s += "\n- Read \"Conversation so far\" first. Short messages (\"ใช่\", \"เอาอันนั้น\", \"ทำเลย\", "
         "\"แล้วของเมื่อวานล่ะ\") continue the previous topic — work out what they mean from it.";
    s += "\n- Every \"query\" must be a complete, self-contained phrase with the topic in it (never just \"ใช่\" or "
         "\"more\"). For web_search, if Results are thin try one more query worded differently or in English.";
    s += "\n- The user's own work → their files, earlier chats and (when connected) their clinic. The outside world → "
         "web_search.";
    // Begins with a space, not a line feed, because it continues the rule just above. It has to
    // stay directly behind that rule, or the sentence attaches itself to another one.
    if (!f.web)
        s += " (Web search is switched off; if it is needed, say the user can turn on “ค้นเว็บ” under the message "
             "box.)";
    // {"done": true} with empty Results is a normal outcome here. The text is then written under
    // kWriterSystem, which allows general knowledge and creative writing without any Results.
    s +=
        "\n- Writing (an essay, a letter, a post, a translation, ideas), explaining and general knowledge that depends "
        "neither on today's news nor on the user's own data need no tool: reply {\"done\": true} and the reply is "
        "written next from what you know.";
    s += "\n- Files on the PC → find_files, then read_file with the F handle.";
    s += "\n- To keep a file from the web → save_from_web with the file's own address. When the user gave a page, not "
         "a file, read_web the page first and take the address from its \"Documents linked\" list.";
    s += "\n- Something to be done every day, every morning, every hour or regularly from now on → schedule_task, "
         "called first and alone, with the whole job in \"prompt\" (addresses, names, what to keep and where — it "
         "must make sense without this conversation). Do not do the job now unless the user also asks for it now.";
    // create_file writes from what is already in Results. Called in the same step as the searches,
    // it would not have their findings yet, hence the later step.
    s += "\n- When the user wants a document, report, table, Word, Excel or text file: gather the information first, "
         "then call create_file (in a later step, once Results has the material).";
    s += "\n- Arguments go directly inside the call object, e.g. {\"tool\": \"calculate\", \"expression\": \"sum(120, "
         "80) * 7%\"}.";
    s += "\n- Numbers: never add, average or work out percentages in your head. Put the figures into calculate and use "
         "its result.";
    s += "\n- Never repeat a call that is already in Results. Never invent results.";
    // Uses the same flag as the catalogue in toolListText, so the clinic_… names are mentioned
    // only when the clinic block is in the prompt.
    if (f.clinic)
        s += "\n- Questions about the user's clinic or shop (queues, appointments, patients/customers, bills, sales, "
             "revenue, stock, staff fees) → the clinic_… tools. Work out real dates from \"Now\" first. Clinic "
             "records are confidential: never put them into web_search, read_web or run_webhook.";
    // Comes last so that the rules for optional sources follow the common ones as further bullets;
    // with none set up it adds nothing.
    s += moreRulesText(f);
    return s;
}

std::string contextText(const ContextFacts& f, const std::vector<Turn>& history) {
    const std::tm& t = f.now;
    // A value outside the table falls back to index 0, so a badly filled tm cannot read past the
    // array. The default tm{} comes out as "0 Jan 1900 00:00 (Sunday)".
    int month = t.tm_mon >= 0 && t.tm_mon < 12 ? t.tm_mon : 0;
    int wday = t.tm_wday >= 0 && t.tm_wday < 7 ? t.tm_wday : 0;
    char when[64];
    // tm_year counts from 1900, so 125 prints as 2025. An ordinary date such as "31 Dec 2025
    // 23:59" takes 17 characters, and snprintf cuts anything longer to the buffer and still
    // terminates it.
    std::snprintf(when, sizeof when, "%d %s %04d %02d:%02d", t.tm_mday, kMonths[month], t.tm_year + 1900, t.tm_hour,
                  t.tm_min);
    std::string s = "Now: " + std::string(when) + " (" + kWeekdays[wday] + ")\n";

    std::vector<std::string> items;
    items.push_back(f.web ? "Web search on" : "Web search off");
    items.push_back(f.clinic ? "Clinic connected (" + f.shopName + ")" : "Clinic not connected");
    // The returned vector lives until the loop ends, so its strings can be moved out. The items
    // are joined with "; " because the mail item already uses ", " between addresses.
    for (auto& i : moreConnectedItems(f.calendarLinks, f.mailAddresses, f.drive)) items.push_back(std::move(i));
    s += "Connected: " + join(items, "; ") + "\n";

    if (!history.empty()) {
        // The size is checked before subtracting because size_t would wrap below zero. With 9
        // turns, from is 3 and turns 3 to 8 are shown; with 4 turns, all of them are.
        size_t from = history.size() > 6 ? history.size() - 6 : 0;
        std::vector<std::string> turns;
        for (size_t i = from; i < history.size(); i++) {
            const Turn& h = history[i];
            // Only the answer is shortened; the question goes in whole. The file lines are added
            // after the cut, so a long answer cannot push out the names of the files it created.
            std::string one = "User: " + h.Question + "\nAssistant: " + cutRunes(h.Answer, 700);
            for (const auto& file : h.Files) one += "\n(created file: " + file.Name + ")";
            turns.push_back(std::move(one));
        }
        s += "\nConversation so far:\n" + join(turns, "\n\n") + "\n";
    }
    if (!f.memory.empty()) s += "\n" + f.memory + "\n";
    // Added bare, so this text must bring its own line feeds and headings. Whatever comes before
    // it ends in a line feed, so it starts on a fresh line; memory and hint get their framing here
    // and are skipped when empty.
    s += f.knownItems;
    if (!f.hint.empty()) s += "\nNote for this request: " + f.hint + "\n";
    return s;
}

std::string replyNote(std::string_view question) {
    // One match anywhere in the question is enough, so a question in mixed languages can get the
    // Thai note. The second sentence keeps a request such as "translate this into English",
    // written in Thai, from being answered with Thai text.
    if (RE2::PartialMatch(question, assistantTables().thaiLetter))
        return "\n(Reply language: Thai. When the Request asks for a translation or for text in another language, do "
               "that work and give the text in the language asked for.)";
    return "\n(Write the reply in the language of the Request.)";
}

}  // namespace tess
