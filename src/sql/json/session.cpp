#include "sql/json/session.hpp"

namespace dz::sql {

namespace {
thread_local std::optional<JsonSession> t_session;
}  // namespace

void set_json_session_time_zone(std::optional<JsonSession> session) { t_session = std::move(session); }

const std::optional<JsonSession>& json_session_time_zone() { return t_session; }

JsonSessionScope::JsonSessionScope(std::optional<JsonSession> session) : saved_(t_session) {
  set_json_session_time_zone(std::move(session));
}

JsonSessionScope::~JsonSessionScope() { set_json_session_time_zone(std::move(saved_)); }

}  // namespace dz::sql
