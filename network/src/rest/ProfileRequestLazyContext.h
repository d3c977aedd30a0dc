#pragma once
#include <memory>
#include <unordered_set>

namespace qavra_network {

// A batch of profile requests whose player ids are decided only when the request is sent: the issuer keeps
// collecting ids for the context until then. A copyable value; the issuer may be gone by the time it is read.
class ProfileRequestLazyContext {
public:
    // Implemented by the issuer of contexts; called on the request queue's worker thread.
    class PlayerIdProvider {
    public:
        virtual ~PlayerIdProvider() = default;
        virtual std::unordered_set<long long> getPlayerIds(unsigned contextId) = 0;
    };

    ProfileRequestLazyContext(unsigned contextId, std::weak_ptr<PlayerIdProvider> provider)
        : contextId(contextId), provider(std::move(provider)) {}

    unsigned getContextId() const { return contextId; }

    // The ids collected so far, or none once the issuer is gone.
    std::unordered_set<long long> getPlayerIds() const {
        if (auto issuer = provider.lock()) {
            return issuer->getPlayerIds(contextId);
        }
        return {};
    }

private:
    unsigned contextId;
    std::weak_ptr<PlayerIdProvider> provider;
};

}  // namespace qavra_network
