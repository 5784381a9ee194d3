#pragma once
// The five schedule methods: list, create, update, delete and run_now over
// schedules-v1.sqlite. Every change is made in one immediate transaction
// that a refusal rolls back, then announced with "schedule.updated" and
// handed to the scheduler.

#include "pemu/engine/control/handler_context.hpp"
#include "pemu/engine/control/server.hpp"
#include "pemu/proto/methods/engine_params.hpp"
#include "pemu/proto/schedules/schedules.hpp"

namespace pemu::engine::control {

// More schedules than this are refused at create.
inline constexpr std::int64_t max_schedules = 500;

MethodResult schedule_list(const HandlerContext& server);
MethodResult schedule_create(const HandlerContext& server, const proto::ScheduleSpec& params);
MethodResult schedule_update(const HandlerContext& server,
                             const proto::ScheduleUpdateParams& params);
MethodResult schedule_delete(const HandlerContext& server, const proto::ScheduleIdParams& params);
MethodResult schedule_run_now(const HandlerContext& server, const proto::ScheduleIdParams& params);

}  // namespace pemu::engine::control
