#pragma once

#include <memory>

#include <glib-object.h>

namespace zolta::desktop {

struct GObjectUnref {
    void operator()(void* object) const
    {
        if (object)
            g_object_unref(object);
    }
};

// Owns one reference of a GObject.
template<typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes an extra reference, for objects that WebKit or GTK lend to a callback.
template<typename T>
GObjectPtr<T> retain(T* object)
{
    return GObjectPtr<T>(static_cast<T*>(g_object_ref(object)));
}

// A reference that can sit in a copyable callback.
template<typename T>
std::shared_ptr<T> share_reference(T* object)
{
    return std::shared_ptr<T>(static_cast<T*>(g_object_ref(object)), GObjectUnref {});
}

}
