#pragma once

// A headless screen for tests: program output in, visible text out. Shared by
// the screen-probe command and the reference comparison tests.

#include <memory>
#include <pemu/platform/utf8.hpp>
#include <pemu/term/grid/core.hpp>
#include <pemu/term/core_handler.hpp>
#include <pemu/term/processor.hpp>
#include <string>
#include <string_view>

namespace pemu::term::probe {



// The text of one row, right-trimmed: blanks and controls kept in cells show
// as spaces, the second column of a wide character shows nothing.
inline std::string row_text(const Page& page, std::size_t row, std::size_t cols) {
    std::string out;
    const RowMeta& meta = page.meta[row];
    for (std::size_t col = 0; col < cols; ++col) {
        if (col >= meta.width) {
            out += ' ';
            continue;
        }
        const PageCell& cell = page.cells[row * cols + col];
        if (cell.content & cellbits::kTrailingSpacer) continue;
        const char32_t ch = cell.ch();
        if (ch < 0x20 || (cell.content & cellbits::kLeadingSpacer)) {
            out += ' ';
            continue;
        }
        platform::utf8::append(out, ch);
        if (cell.content & cellbits::kCluster) {
            const char32_t* zw = page.clusters.begin_of(cell.cluster);
            for (std::size_t i = 0; i < page.clusters.length_of(cell.cluster); ++i) {
                platform::utf8::append(out, zw[i]);
            }
        }
    }
    out.erase(out.find_last_not_of(' ') + 1);
    return out;
}

class ProbeScreen {
  public:
    ProbeScreen(std::size_t rows, std::size_t cols, std::size_t history_limit = 10000)
        : core_(Core::with_layout(rows, cols, history_limit)), handler_(core_) {
        core_.set_listener(std::make_unique<Replies>(replies_));
    }
    ProbeScreen(const ProbeScreen&) = delete;
    ProbeScreen& operator=(const ProbeScreen&) = delete;

    void feed(std::string_view bytes) { processor_.advance(handler_, bytes); }
    // Applies a synchronized update still pending, as its deadline would.
    void finish() {
        if (processor_.sync_deadline()) processor_.stop_sync(handler_);
    }

    // History lines (oldest first, when asked for) then the visible lines.
    std::string render(bool with_history) {
        std::string out;
        std::int64_t first = 0;
        if (with_history) first = -static_cast<std::int64_t>(core_.pages.visible_history());
        for (std::int64_t r = first; r < static_cast<std::int64_t>(core_.rows); ++r) {
            if (auto ref = core_.any_row(r)) out += row_text(*ref->page, ref->row, core_.cols);
            out += '\n';
        }
        return out;
    }

    const std::string& replies() const { return replies_; }
    Core& core() { return core_; }
    CoreHandler& handler() { return handler_; }
    Processor<CoreHandler>& processor() { return processor_; }

  private:
    class Replies final : public EventListener {
      public:
        explicit Replies(std::string& out) : out_(out) {}
        void send_event(Event event) override {
            if (event.kind == EventKind::PtyReply) out_ += event.text;
        }

      private:
        std::string& out_;
    };

    std::string replies_;
    Core core_;
    CoreHandler handler_;
    Processor<CoreHandler> processor_;
};

}  // namespace pemu::term::probe
