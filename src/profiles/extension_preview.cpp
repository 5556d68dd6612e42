/*
 * Instantiates the JSON record code for ExtensionPreview in this one unit.
 */
#include "profiles/extension_preview.h"

#include "json/record_codec.h"

ZOLTA_JSON_INSTANTIATE_RECORD(zolta::ExtensionPreview)
