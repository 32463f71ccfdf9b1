// Clean-up of the model's prose before the user sees it: echoes of tool calls, the F/M/D handles of
// tool results, citation numbers when nothing was looked up, and the planner's {"answer": ...} wrapper.
#pragma once

#include <re2/re2.h>

#include <string>
#include <string_view>

namespace tess {

// The assistant's patterns, built once and only read afterwards (RE2 objects may be shared by tasks).
struct AssistantTables {
    // Any character of the Thai block: the question gets the Thai reply note.
    RE2 thaiLetter{R"([\x{0E00}-\x{0E7F}])"};

    // A tool call echoed in square brackets: a tool name, a word before a quoted argument, or a file name.
    RE2 toolEcho{
        R"re([ \t]*\[(?:(?:calendar|attached file|list_mail|search_mail|read_mail|read_file|find_files|search_chats|search_meetings|list_meetings|save_mail_attachments|upload_to_drive|create_file|calculate|drive_[a-z]+|browser_[a-z]+)\b[^\]\n]{0,120}|[a-z]+(?:_[a-z]+)*[ \t]+[“"][^\]\n]{0,120}|[^\[\]\n]{1,120}\.(?:docx?|xlsx?|pptx?|pdf|csv|txt|png|jpe?g))\])re"};
    RE2 boldHandle{R"re(\*\*\[?[MFD]\d{1,3}\]?[:.]?\*\*[ \t]*(?:[:|–—-][ \t]*)?)re"};
    RE2 handleList{R"re([ \t]*[\[(][MFD]\d{1,3}(?:[ \t]*,[ \t]*[MFD]\d{1,3})*[\])])re"};
    // Group 1 keeps the indentation and the bullet or number of the line.
    RE2 lineHandle{R"re((?m)(^[ \t]*(?:[-*•][ \t]+|\d+[.)][ \t]+)?)[MFD]\d{1,3}[ \t]*(?:[:|–—-][ \t]*)?)re"};
    RE2 citation{R"re([ \t]*\[\d{1,2}\])re"};
    RE2 answerWrapper{R"re((?s)^\s*(?:```(?:json)?\s*)?\{\s*"answer"\s*:\s*"(.*)"\s*\}\s*(?:```)?\s*$)re"};
    // A line holding only a signature placeholder such as [Your name] or [เบอร์โทร], with its line end.
    RE2 signaturePlaceholder{
        R"re((?m)^[ \t]*\[(?:ชื่อ|ตำแหน่ง|เบอร์|บริษัท|ผู้ส่ง|[Yy]our |[Nn]ame|[Ss]ender|[Cc]ompany|[Pp]osition|[Tt]itle|[Pp]hone)[^\]\n]{0,40}\][ \t]*\r?\n?)re"};
};

// Built on first use; main touches it at start-up. A pattern that does not compile ends the program.
const AssistantTables& assistantTables();

// Tool echoes, bold handles, handle lists and handles at line starts removed, in that order.
std::string tidyAnswer(std::string_view text);
// tidyAnswer, then without sources also the citation numbers (with sources they point at them).
std::string tidyReply(std::string_view text, bool hasSources);
// A planner reply that is not JSON: the text of an {"answer": "..."} wrapper when it is one
// (\n, \t, \" and \\ decoded), trimmed.
std::string plainAnswer(std::string_view reply);

}  // namespace tess
