/*
 * Picks stored inbox mails by the query's words, saves their attachments into one folder and
 * reports the outcome as text. The choice uses only sender, subject and snippet, so
 * SaveAttachments runs for the matches alone. The folder is made once there is a match and removed
 * again if it stays empty. Each saved file joins the agent's files and, when its details can be
 * read, Handles::Found, whose positions are the F numbers. The counts gathered in the loop decide
 * which reply is given.
 */
#include "assistant/agent_mail_save.h"

#include <chrono>
#include <vector>

#include "assistant/agent_mail.h"
#include "assistant/agent_more.h"
#include "assistant/stores.h"
#include "base/strutil.h"
#include "base/utf8.h"
#include "files/localfiles.h"
#include "mail/mailbox.h"
#include "os/fsys.h"
#include "os/paths.h"
#include "shell/settings.h"

namespace tess {

namespace {

// Upper limit on the mails handled in one call; matching stops there, in the order List returns
// them.
constexpr size_t kMostMatches = 250;
// Limits only the names spelled out in the reply, not the files saved.
constexpr size_t kNamesListed = 40;

std::string n(size_t v) { return std::to_string(v); }

// The folder the words pick and its name as the model should tell it to the user.
std::pair<std::string, std::string> placeFor(const std::string& to) {
    // The caller must pass the words in lower case. "desktop" gives the Desktop folder; anything
    // else, an empty text, or a folder that userFolder cannot find falls through to docsDir.
    for (const char* name : {"Desktop", "Downloads"})
        if (to == lowerSimple(name))
            if (std::string folder = userFolder(name); !folder.empty()) return {folder, name};
    return {docsDir(), "Tessarine AI"};
}

}  // namespace

std::string saveMailAttachments(Agent& a, const Ctx& ctx, const Json& args) {
    MailStore* mail = a.app ? a.app->mail.get() : nullptr;
    if (!mail || !mail->Connected()) return kMailOff;
    std::string query = textArg(args, "query");
    if (query.empty())
        return "FAILED: give the words that pick the emails in \"query\", e.g. \"invoice receipt ใบแจ้งหนี้ ใบเสร็จ\".";
    auto [place, placeName] = placeFor(lowerSimple(textArg(args, "to")));
    std::string folder = textArg(args, "folder");
    // The model's folder name goes through safeName before it becomes part of a path. Without one,
    // a default name in the user's language is used.
    std::string folderName = folder.empty() ? L("Documents from email", "เอกสารจากอีเมล") : safeName(folder);
    std::string target = joinPath(place, folderName);

    a.step("mail", L("Looking for emails with documents: " + query, "หาอีเมลที่มีเอกสาร: " + query));
    syncInboxes(ctx, *mail);  // a failed sync leaves the stored copy to search

    std::vector<std::string> words = queryWords(query);
    std::vector<MailMessage> matches;
    for (auto& m : mail->List(false, 0)) {
        if (matches.size() >= kMostMatches) break;
        // One lower-case text to search in, so a word may match in any of the four fields. One
        // matching word is enough: a query of "invoice receipt" takes mails with either.
        std::string hay = lowerSimple(m.FromName + " " + m.From + " " + m.Subject + " " + m.Snippet);
        for (const auto& w : words)
            if (hay.find(w) != std::string::npos) {
                matches.push_back(std::move(m));
                // Must follow the push at once: m has been moved from, and a second matching word
                // would add the same mail again, emptied.
                break;
            }
    }
    if (matches.empty())
        return "No email in the inbox has any of “" + query + "” in its sender, subject or first lines.";

    makeDirs(target, 0755);
    // The result of makeDirs is not used; this check decides, and it also catches a plain file
    // standing at that path.
    if (fsys::Info ti; fsys::stat(target, ti) != 0 || !ti.isDir())
        return "FAILED: the folder " + target + " could not be made.";

    Handles& h = handlesOf(a);
    std::string shown = shortFolder(target);
    std::vector<std::string> names;
    size_t already = 0, failed = 0, withDocs = 0;
    for (size_t i = 0; i < matches.size(); i++) {
        // Cancelling stops between two mails. Files saved so far stay on disk and are still
        // reported below.
        if (ctx->err()) break;
        // Progress shows at every tenth mail: at i = 10 ten mails are done and the eleventh is
        // about to start.
        if (i > 0 && i % 10 == 0)
            a.step("mail",
                   L("Email " + n(i) + " of " + n(matches.size()) + " · " + n(names.size()) + " files saved",
                     "อีเมลฉบับที่ " + n(i) + " จาก " + n(matches.size()) + " · เก็บแล้ว " + n(names.size()) + " ไฟล์"));
        const MailMessage& m = matches[i];
        MailStore::Saved saved = mail->SaveAttachments(ctx, m.Account, m.UID, target, attachmentWorthKeeping);
        for (const auto& f : saved.files) {
            names.push_back(f.Name);
            a.files.push_back({f.Path, f.Name});
            fsys::Info st;
            int32_t ns = 0;
            // A file whose details cannot be read is still counted and listed among the agent's
            // files, but gets no F handle.
            if (fsys::statNs(f.Path, true, st, ns) != 0) continue;
            FoundFile found;
            found.Path = f.Path;
            found.Name = f.Name;
            found.Folder = shown;
            // The clock's tick may be coarser than a nanosecond, so the sum needs an explicit
            // cast.
            found.Modified =
                std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(st.mtime) + std::chrono::nanoseconds(ns)));
            found.Size = st.size;
            found.ByName = true;
            h.Found.push_back(std::move(found));
        }
        already += saved.already.size();
        // One mail can raise both counts, since files that arrived before the error are kept.
        if (saved.error) failed++;
        if (!saved.files.empty() || !saved.already.empty()) withDocs++;
    }

    // Files already present count as a result, so repeating an earlier request does not end here
    // as "nothing saved".
    if (names.empty() && already == 0) {
        fsys::removeDir(target);  // only an empty folder goes; one that held files before stays
        // Mails that could not be read are not mails without documents.
        if (failed > 0)
            return "FAILED: " + n(matches.size()) + " emails matched “" + query + "”, but " + n(failed) +
                   " of them could not be read in full from the mail server, so nothing was saved. Try again later.";
        return n(matches.size()) + " emails matched “" + query +
               "”, but none of them has a document attached (PDF, Word, Excel, a scanned picture). Nothing was saved.";
    }
    a.step("check", L("Saved " + n(names.size()) + " files", "เก็บ " + n(names.size()) + " ไฟล์แล้ว"));
    std::string out = "DONE: looked at " + n(matches.size()) + " matching emails; " + n(withDocs) +
                      " of them had documents. Saved " + n(names.size()) + " file(s) into the folder “" + folderName +
                      "” in " + placeName + " (" + target + ").";
    if (already > 0) out += " " + n(already) + " file(s) were already in that folder and were not saved again.";
    if (failed > 0) out += " " + n(failed) + " email(s) could not be read in full.";
    if (!names.empty()) {
        // Cut only after the totals were written: with 60 files the reply says 60 and names the
        // first 40.
        if (names.size() > kNamesListed) names.resize(kNamesListed);
        out += "\nSaved: " + join(names, ", ");
    }
    return out;
}

}  // namespace tess
