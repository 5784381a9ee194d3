// Descriptions of the terminal input parameters.

#include "pemu/proto/methods/terminal_input.hpp"

namespace pemu::proto {

PEMU_RECORD(SendTextParams) {
    static const record::RecordDesc d = record::Record<SendTextParams>("SendTextParams")
                                            .field("sessionID", &SendTextParams::session_id)
                                            .field("text", &SendTextParams::text)
                                            .field("submit", &SendTextParams::submit);
    return d;
}

PEMU_RECORD(SendKeyResult) {
    // A count of the machine word.
    static const record::RecordDesc d = record::Record<SendKeyResult>("SendKeyResult")
                                            .field("bytesAccepted", &SendKeyResult::bytes_accepted,
                                                   record::int_codec(record::IntKind::usize));
    return d;
}

PEMU_RECORD(DeliverMessageParams) {
    static const record::RecordDesc d = record::Record<DeliverMessageParams>("DeliverMessageParams")
                                            .field("sessionID", &DeliverMessageParams::session_id)
                                            .field("senderID", &DeliverMessageParams::sender_id)
                                            .field("messageID", &DeliverMessageParams::message_id)
                                            .field("text", &DeliverMessageParams::text)
                                            .field("submit", &DeliverMessageParams::submit);
    return d;
}

PEMU_RECORD(ResizeParams) {
    static const record::RecordDesc d = record::Record<ResizeParams>("ResizeParams")
                                            .field("sessionID", &ResizeParams::session_id)
                                            .field("cols", &ResizeParams::cols)
                                            .field("rows", &ResizeParams::rows);
    return d;
}

}  // namespace pemu::proto
