/*
 * Instantiates the JSON codecs of the REST records; the list names the same six records the header
 * declares.
 */
#include "state/rest_records.h"

#include "json/record_codec.h"

ZOLTA_JSON_INSTANTIATE_RECORD(zolta::RestWorkflowRunRecord)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::RestWorkflowRunRequest)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::FlowJobRecord)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::FlowRunApiResponse)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::RestApiEndpointDoc)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::RestApiInfo)
