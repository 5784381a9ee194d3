// fake-cua-driver: a stand-in for the computer-use driver in the daemon's
// tests. Run as "fake-cua-driver mcp", it speaks MCP as one JSON-RPC object
// per line on standard input and output: initialize, tools/list (the
// managed tools included, as the real driver lists them) and tools/call.
// Driven by its environment:
//   FAKE_DRIVER_LOG          file every received line is appended to, after
//                            a first line "pid N"
//   FAKE_DRIVER_UNAVAILABLE  how many start_session calls answer
//                            "session_unavailable" before one succeeds
//   FAKE_DRIVER_INIT         "refuse" answers initialize with an error,
//                            "hang" never answers it
// Tools: click, double_click, type_text, run_steps, activate_app and
// list_apps answer their arguments back; get_window_state sends an image of
// "image_bytes" bytes (default 64); launch_app returns "pid_out" (default
// 4242) as its pid; hang never answers; crash exits mid-call; deny reports
// missing permissions.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "pemu/json/json.hpp"

namespace {

using pemu::json::Array;
using pemu::json::Object;
using pemu::json::Value;

// Sends one message as a single line and flushes it, so a reply is with the client before the loop
// reads again. It also means earlier replies are already out when the crash tool ends the process
// without flushing anything.
void send(const Value& v) {
    std::cout << pemu::json::to_text(v) << '\n' << std::flush;
}

// Opens the file in append mode for each line and closes it at the end of the statement, so a line
// is readable by a test even while a call hangs or after a crash. A second process given the same
// path adds to the file instead of replacing it. Without the variable nothing is written.
void log_line(const std::string& line) {
    if (const char* path = std::getenv("FAKE_DRIVER_LOG")) std::ofstream(path, std::ios::app) << line << '\n';
}

// Every tool gets this same schema. Arguments such as image_bytes and pid_out are not in it, yet
// main reads them when a call carries them.
Value tool(const char* name, const char* description) {
    return Object{{"name", name},
                  {"description", description},
                  {"inputSchema", Object{{"type", "object"},
                                         {"properties", Object{{"session", Object{{"type", "string"}}},
                                                               {"pid", Object{{"type", "integer"}}}}}}}};
}

// Builds the successful result only, with isError fixed to false; the failing answers are put
// together by hand in main.
Value text_result(const std::string& text, Value structured) {
    return Object{{"content", Array{Object{{"type", "text"}, {"text", text}}}},
                  {"structuredContent", std::move(structured)},
                  {"isError", false}};
}

// The fallback covers three cases alike: a missing key (null), a value that is not a number, and a
// number that is_u64() does not accept.
std::uint64_t number_or(const Value* v, std::uint64_t fallback) {
    const pemu::json::Number* n = v != nullptr ? v->if_number() : nullptr;
    return n != nullptr && n->is_u64() ? n->u64() : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]) != "mcp") return 2;
    // The count lives in this process, so a restarted driver begins again from the full number.
    // Text that is not a number reads as 0 through atoi, and the first start_session then
    // succeeds.
    int unavailable = std::getenv("FAKE_DRIVER_UNAVAILABLE") ? std::atoi(std::getenv("FAKE_DRIVER_UNAVAILABLE")) : 0;
    const std::string init = std::getenv("FAKE_DRIVER_INIT") ? std::getenv("FAKE_DRIVER_INIT") : "";
    // Written before any input is read, so each start leaves a pid line even if the client never
    // sends anything.
    log_line("pid " + std::to_string(::getpid()));
    std::string line;
    while (std::getline(std::cin, line)) {
        // Logged before parsing, so lines that are skipped or left unanswered below are in the log
        // too.
        log_line(line);
        auto parsed = pemu::json::parse(line);
        if (!parsed) continue;
        const Value* id = parsed->find("id");
        const Value* method = parsed->find("method");
        // A message without an id is a JSON-RPC notification, which must not be answered. It is
        // dropped here, so the code below can dereference id freely.
        if (id == nullptr || method == nullptr || !method->is_string()) continue;
        const std::string& m = method->as_string();
        if (m == "initialize") {
            // Only the reply is withheld: the loop keeps reading, and later requests are still
            // logged and answered.
            if (init == "hang") continue;
            if (init == "refuse") {
                send(Object{{"jsonrpc", "2.0"}, {"id", *id}, {"error", Object{{"code", -32603}, {"message", "not today"}}}});
                continue;
            }
            // The version is fixed, whatever the client asked for in its params.
            send(Object{{"jsonrpc", "2.0"}, {"id", *id},
                        {"result", Object{{"protocolVersion", "2025-06-18"}, {"serverInfo", Object{{"name", "fake"}}}}}});
            continue;
        }
        if (m == "tools/list") {
            Array tools;
            for (const char* managed : {"start_session", "set_config", "end_session"}) tools.push_back(tool(managed, "Managed."));
            tools.push_back(tool("click", "Click an element. Uses the background route."));
            tools.push_back(tool("double_click", "Double-click."));
            // The line break is part of the description; it has to leave as an escape inside the
            // JSON string, or the message would no longer be one line.
            tools.push_back(tool("type_text", "Type text\ninto the focused element."));
            tools.push_back(tool("run_steps", "Run several steps."));
            tools.push_back(tool("activate_app", "Bring an app forward."));
            tools.push_back(tool("get_window_state", "Read a window (v1.2 tree) and its screenshot."));
            tools.push_back(tool("launch_app", "Launch an app."));
            tools.push_back(tool("list_apps", "List apps."));
            tools.push_back(tool("hang", "Never answers."));
            tools.push_back(tool("crash", "Exits."));
            tools.push_back(tool("deny", "Lacks permissions."));
            send(Object{{"jsonrpc", "2.0"}, {"id", *id}, {"result", Object{{"tools", std::move(tools)}}}});
            continue;
        }
        if (m != "tools/call") {
            // -32601 is JSON-RPC's code for a method that was not found.
            send(Object{{"jsonrpc", "2.0"}, {"id", *id}, {"error", Object{{"code", -32601}}}});
            continue;
        }
        const Value* params = parsed->find("params");
        const Value* name_value = params != nullptr ? params->find("name") : nullptr;
        const std::string name = name_value != nullptr && name_value->is_string() ? name_value->as_string() : "";
        const Value* found_args = params != nullptr ? params->find("arguments") : nullptr;
        // A call without arguments gets an empty object, so the lookups and the echoed "args"
        // below need no null check.
        const Value args = found_args != nullptr ? *found_args : Value(Object{});
        if (name == "start_session") {
            // With FAKE_DRIVER_UNAVAILABLE=2 the first two calls are refused, counting 2 to 1 to
            // 0, and the third and later ones succeed.
            if (unavailable > 0) {
                --unavailable;
                // The refusal is a tool result with isError, not a JSON-RPC error, and the reason
                // is in structuredContent. The deny tool below puts its reason in the text content
                // instead, so a client meets both forms.
                send(Object{{"jsonrpc", "2.0"}, {"id", *id},
                            {"result", Object{{"isError", true}, {"structuredContent", Object{{"code", "session_unavailable"}}}}}});
            } else {
                send(Object{{"jsonrpc", "2.0"}, {"id", *id}, {"result", text_result("started", Object{})}});
            }
        } else if (name == "hang") {
        } else if (name == "crash") {
            // Ends the process at once with status 9, running no destructors or exit handlers. The
            // client gets no reply to this call, just the end of the output.
            std::_Exit(9);
        } else if (name == "deny") {
            send(Object{{"jsonrpc", "2.0"}, {"id", *id},
                        {"result", Object{{"isError", true},
                                          {"content", Array{Object{{"type", "text"}, {"text", "error: missing_accessibility"}}}}}}});
        } else if (name == "get_window_state") {
            // The size is the length of the data string itself, filled with the letter A. The
            // default 64 characters, read as base64, decode to 48 bytes, and they are no real PNG.
            const std::uint64_t bytes = number_or(args.find("image_bytes"), 64);
            Array content{Object{{"type", "image"}, {"data", std::string(bytes, 'A')}, {"mimeType", "image/png"}},
                          Object{{"type", "text"}, {"text", "window tree"}}};
            send(Object{{"jsonrpc", "2.0"}, {"id", *id},
                        {"result", Object{{"content", std::move(content)}, {"structuredContent", Object{{"args", args}}}}}});
        } else if (name == "launch_app") {
            // Lets a test choose the pid it gets back: "pid_out": 77 answers 77, and no process is
            // started either way.
            const std::uint64_t pid = number_or(args.find("pid_out"), 4242);
            send(Object{{"jsonrpc", "2.0"}, {"id", *id}, {"result", text_result("launched", Object{{"pid", pid}})}});
        } else {
            // Also takes set_config, end_session and any name not in the list, so an unknown tool
            // succeeds and echoes its arguments.
            send(Object{{"jsonrpc", "2.0"}, {"id", *id}, {"result", text_result(name, Object{{"args", args}})}});
        }
    }
    return 0;
}
