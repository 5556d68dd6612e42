/*
 * Instantiates the JSON reading and writing of the workflow records, which their header only
 * declares for its includers.
 */
#include "state/workflow_records.h"

#include "json/record_codec.h"

ZOLTA_JSON_INSTANTIATE_RECORD(zolta::WorkflowStep)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::WorkflowDefinition)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::SaveWorkflowStepRequest)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::SaveWorkflowRequest)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::WorkflowTransferFile)
