#pragma once

#include <cstddef>

#include "core/document_memory.h"
#include "core/document_room.h"

// The process's budget of documents from outside held to `max_bytes` while this lives, which also bounds what one
// document's values may take: the tests show the budget's rules on documents of a few megabytes.
class DocumentBudgetLimit {
public:
    explicit DocumentBudgetLimit(std::size_t max_bytes)
    {
        zolta::document_budget().set_limits({ .max_bytes = max_bytes });
        zolta::document_door().set_budget_bytes(max_bytes);
    }
    ~DocumentBudgetLimit()
    {
        zolta::document_budget().set_limits({});
        zolta::document_door().set_budget_bytes(zolta::DOCUMENT_BUDGET_BYTES);
    }

    DocumentBudgetLimit(DocumentBudgetLimit const&) = delete;
    DocumentBudgetLimit& operator=(DocumentBudgetLimit const&) = delete;
};
