#include "state/flow_file_records.h"

#include "json/record_codec.h"

ZOLTA_JSON_INSTANTIATE_RECORD(zolta::FlowInputDef)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::FlowFileSummary)
