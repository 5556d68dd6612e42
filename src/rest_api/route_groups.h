#pragma once

// The groups of the route table, each defined in its own `<group>_routes.cpp`. A new group adds its function
// here and to the list in route_table.cpp.

namespace zolta::rest_api {

class RouteTable;

// GET /api/v1/health, and the same under /api/health.
void add_health_routes(RouteTable& table);
// GET /api/docs, /api/docs.json and /api/openapi.json.
void add_doc_routes(RouteTable& table);
// Flow runs: synchronous, streamed, and flow jobs.
void add_flow_run_routes(RouteTable& table);
// The worker's simple run endpoint and its execution history, relayed.
void add_relay_routes(RouteTable& table);
// Files, uploads, media and library files.
void add_files_routes(RouteTable& table);
// The OpenAI-compatible gateway under /v1.
void add_gateway_routes(RouteTable& table);
// Image-generation workflows and their REST runs.
void add_workflow_routes(RouteTable& table);
void add_workflow_run_routes(RouteTable& table);
// Browser profiles and their browsers.
void add_profile_routes(RouteTable& table);
// The persistent task queue.
void add_queue_routes(RouteTable& table);
// Flow files: list, save, read, delete and duplicate.
void add_flow_file_routes(RouteTable& table);

}
