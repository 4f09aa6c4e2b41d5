#pragma once

#include <memory>

#include "platform/http/server.h"

namespace core {

struct Core;

// Serves GET /metrics (the process registry in Prometheus's text format) and
// GET /healthz (200 "ok" while every upstream subscription is up and the
// local store answers a PING within a second; 503 with the first reason
// otherwise) on VORKA_METRICS_ADDR. Nothing is served when it is unset; an
// address that cannot be listened on is logged and the service goes on
// without it. Keep the result as long as it should serve.
std::shared_ptr<platform::http::Server> StartOperatorEndpoint(Core& core);

}  // namespace core
