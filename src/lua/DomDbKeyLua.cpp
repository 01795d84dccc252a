/*
 * Binds two CDom methods directly to the Lua class, without hand-written argument checks.
 */
#include "lua/DomDbKeyLua.h"

namespace VykCore {

void RegisterDomDbKeyMembers(VykPlatform::slb::Class<CDom>& c)
{
    c.Method("InitDbEncryptionKey", &CDom::InitDbEncryptionKey)
        .Method("StoreDbEncryptionKey", &CDom::StoreDbEncryptionKey);
}

} // namespace VykCore
