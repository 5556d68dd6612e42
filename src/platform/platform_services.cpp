/*
 * Supplies the default identity, copying the context's constants into strings the caller owns.
 */
#include "platform/platform_services.h"

#include "platform/app_context.h"

namespace zolta::platform {

AppInfo PlatformServices::app_info() const
{
    return AppInfo { std::string(app::PRODUCT_NAME), std::string(app::VERSION), std::string(app::IDENTIFIER) };
}

}
