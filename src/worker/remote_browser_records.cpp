/*
 * Instantiates the JSON codec for the five remote-browser records, matching the declarations at
 * the end of their header.
 */
#include "worker/remote_browser_records.h"

#include "json/record_codec.h"

ZOLTA_JSON_INSTANTIATE_RECORD(zolta::CheckRemoteBrowserPayload)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::CheckRemoteBrowserResult)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::OpenRemoteBrowserPayload)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::CloseBrowserPayload)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::CloseBrowserWorkerResponse)
