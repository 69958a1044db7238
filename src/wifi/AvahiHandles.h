#pragma once

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <memory>

namespace velmora::avahi {

// Owners of the Avahi client library's objects. A client must outlive the browsers, resolvers and entry
// groups made from it: declare it first so it goes last.
struct ClientFree {
    void operator()(AvahiClient* c) const { avahi_client_free(c); }
};
struct BrowserFree {
    void operator()(AvahiServiceBrowser* b) const { avahi_service_browser_free(b); }
};
struct ResolverFree {
    void operator()(AvahiServiceResolver* r) const { avahi_service_resolver_free(r); }
};
struct EntryGroupFree {
    void operator()(AvahiEntryGroup* g) const { avahi_entry_group_free(g); }
};

using Client = std::unique_ptr<AvahiClient, ClientFree>;
using Browser = std::unique_ptr<AvahiServiceBrowser, BrowserFree>;
using Resolver = std::unique_ptr<AvahiServiceResolver, ResolverFree>;
using EntryGroup = std::unique_ptr<AvahiEntryGroup, EntryGroupFree>;

} // namespace velmora::avahi
