// The Google Drive tools: search, listing, reading and uploading, with the D handles they hand out.
#include "assistant/agent_tools.h"

#include <algorithm>
#include <memory>

#include "assistant/agent_more.h"
#include "assistant/routes.h"
#include "assistant/stores.h"
#include "shell/paths.h"
#include "shell/strutil.h"
#include "shell/utf8.h"

namespace tess {

namespace {

const char* const kDriveOff = "Google Drive is not connected. The user can connect it in the Sources page.";

// Takes the Result itself, so that search and listing share the error and empty replies as well as
// the numbering.
std::string driveListing(Agent& a, Result<std::vector<DriveFile>> items) {
    if (!items) return "FAILED: " + items.error().text;
    if (items->empty()) return "Nothing was found in Google Drive.";
    Handles& h = handlesOf(a);
    std::vector<std::string> rows;
    for (auto& f : *items) {
        // 0 means not numbered yet. A file is recognised by its Drive ID, so one that was renamed
        // keeps its D number; an unknown file is appended and gets the next.
        size_t n = 0;
        for (size_t i = 0; i < h.Drive.size(); i++)
            if (h.Drive[i] && h.Drive[i]->ID == f.ID) {
                h.Drive[i] = std::make_shared<const DriveFile>(f);  // refreshed in place, same number
                n = i + 1;
                break;
            }
        if (n == 0) {
            // Entries are shared pointers to const items, so refreshing one swaps the pointer and
            // leaves the old item intact for code still holding it.
            h.Drive.push_back(std::make_shared<const DriveFile>(f));
            n = h.Drive.size();
        }
        rows.push_back(driveLine(static_cast<int64_t>(n), f));
    }
    return "Google Drive (handle | name | kind | modified | size). Read a file with drive_read {\"file\": \"D1\"}:\n" +
           join(rows, "\n");
}

}  // namespace

// ---- Drive ----

std::string driveTool(Agent& a, const Ctx& ctx, const std::string& tool, const Json& args) {
    Drive* drive = a.app ? a.app->drive.get() : nullptr;
    if (!drive || !drive->Connected()) return kDriveOff;
    Handles& h = handlesOf(a);
    if (tool == "drive_search") {
        std::string query = textArg(args, "query");
        if (query.empty()) return "FAILED: give the words to look for in \"query\".";
        a.step("folder", L("Searching Google Drive: " + query, "ค้น Google Drive: " + query));
        return driveListing(a, drive->Search(ctx, query, 20));
    }
    if (tool == "drive_list") {
        std::string folder = textArg(args, "folder");
        std::string id;
        // Without a folder argument id stays empty and goes to List like that; a wrong handle is
        // refused here instead of falling back to that listing.
        if (!folder.empty()) {
            int64_t n = handleNumber(folder, 'D');
            // The range test has to stand before the indexing. Handles count from 1, so D3 is
            // element 2, and an entry may be null.
            if (n < 1 || n > static_cast<int64_t>(h.Drive.size()) || !h.Drive[n - 1] || !h.Drive[n - 1]->Folder)
                return "FAILED: “" + folder +
                       "” is not the handle of a Drive folder. Use a D handle of a folder from drive_search or "
                       "drive_list.";
            id = h.Drive[n - 1]->ID;
        }
        a.step("folder", L("Looking in Google Drive", "ดูไฟล์ใน Google Drive"));
        return driveListing(a, drive->List(ctx, id, 60));
    }
    if (tool == "drive_read") {
        int64_t n = handleNumber(textArg(args, "file"), 'D');
        if (n < 1 || n > static_cast<int64_t>(h.Drive.size()) || !h.Drive[n - 1])
            return "FAILED: there is no Drive file with that handle. Call drive_search first and use the D handle it "
                   "gives.";
        // A copy of the pointer, not a reference into the list: the handles are shared by the
        // chat's turns, and the item must outlive a replacement of its entry during the read.
        auto item = h.Drive[n - 1];
        if (item->Folder)
            return "FAILED: “" + item->Name + "” is a folder. See what is in it with drive_list {\"folder\": \"D" +
                   std::to_string(n) + "\"}.";
        a.step("file",
               L("Reading “" + item->Name + "” from Google Drive", "อ่าน “" + item->Name + "” จาก Google Drive"));
        // Half the budget but at least 6000, the same limit readFileTool uses for local files.
        auto r = drive->ReadText(ctx, item->ID, std::max<int64_t>(6000, budgetOf(a) / 2));
        if (!r) return "FAILED: " + r.error().text;
        // The file becomes a source only after its text was read, so a failed read leaves nothing
        // to cite.
        addSource(a, r->name, item->Link, "");
        return "Google Drive file “" + r->name + "”:\n" + r->text;
    }
    // upload_to_drive
    std::string arg = textArg(args, "name");
    if (arg.empty()) arg = textArg(args, "file");
    std::string path;
    int64_t n = handleNumber(arg, 'F');
    // The whole argument must be the handle. A name such as "F2 report.docx" differs from "F2" and
    // is looked up as a file name below, whatever number handleNumber finds in it.
    if (n >= 1 && n <= static_cast<int64_t>(h.Found.size()) && equalFoldASCII(arg, "F" + std::to_string(n)))
        path = h.Found[n - 1].Path;
    if (path.empty()) {
        auto files = docFiles();
        std::string lower = lowerSimple(arg);
        // An exact name is tried over the whole folder before a partial one, as in readFileTool,
        // so "plan.docx" is not lost to "old plan.docx".
        for (const auto& f : files)
            if (lowerSimple(f.Name) == lower) {
                path = joinPath(docsDir(), f.Name);
                break;
            }
        // An empty text is found in every name, so without this test a call with no name would
        // upload the first file in the folder.
        if (path.empty() && !arg.empty())
            for (const auto& f : files)
                if (lowerSimple(f.Name).find(lower) != std::string::npos) {
                    path = joinPath(docsDir(), f.Name);
                    break;
                }
    }
    if (path.empty())
        return "FAILED: there is no file with that name in the Tessarine AI folder (see list_files), and it is not an "
               "F handle from find_files.";
    std::string base = pathName(path);
    a.step("up2", L("Uploading “" + base + "” to Google Drive", "อัปโหลด “" + base + "” ขึ้น Google Drive"));
    auto up = drive->Upload(ctx, path);
    if (!up) return "FAILED: " + up.error().text;
    // Uses the name and link Drive returned, so the reply can cite the uploaded copy.
    addSource(a, up->Name, up->Link, "");
    return "DONE: “" + up->Name + "” is now in the user's Google Drive (My Drive). Link: " + up->Link;
}

}  // namespace tess
