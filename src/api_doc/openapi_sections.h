#pragma once

// The sections of the REST API's OpenAPI document. Each adds its fixed schemas and path items and reads
// nothing that another section adds; references between schemas only need the finished document to hold
// the named schema.

#include "api_doc/document_parts.h"

namespace zolta::api_doc {

// `Error` and `OkResponse`, shared by every section.
void add_shared_schemas(DocumentParts& parts);
void add_profile_section(DocumentParts& parts);
void add_flow_file_section(DocumentParts& parts);
void add_flow_run_section(DocumentParts& parts);
void add_queue_section(DocumentParts& parts);
// Health check, image upload, the direct run route and local files.
void add_system_section(DocumentParts& parts);
void add_gateway_section(DocumentParts& parts);

}
