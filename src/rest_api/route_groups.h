#pragma once

// The groups of the route table, each defined in its own `<group>_routes.cpp`. A new group adds its function
// here and to the list in route_table.cpp.

namespace zolta::rest_api {

class RouteTable;

// GET /api/v1/health.
void add_health_routes(RouteTable& table);
// GET /api/docs, /api/docs.json and /api/openapi.json.
void add_doc_routes(RouteTable& table);
// Flow runs: synchronous, streamed, and flow jobs.
void add_flow_run_routes(RouteTable& table);

}
