/*
 * Keeps the tallies of AddressShares in step: each add or take_away changes a holder's count
 * behind its address, the address's total and, with across, the client's total over all addresses.
 * Each ranking entry moves by erasing the old pair and inserting the new one. A count that falls
 * to zero keeps neither a ranking entry nor a map entry.
 */
#include "core/util/ranked_clients.hpp"

namespace vondrik {

namespace {

// Sets what `key` holds in `ranked` from `from` to `to`, keeping the ranking.
void rerank(RankedClients& ranked, ClientKey key, std::size_t from, std::size_t to) {
    // A count of zero is never in a ranking, so nothing is erased for it; a move to zero only
    // erases.
    if (from > 0) ranked.erase({from, key});
    if (to > 0) ranked.insert({to, key});
}

}  // namespace

void AddressShares::add(const Holder& holder, std::size_t amount) {
    if (amount == 0) return;
    Address& address = by_address_[holder.address];
    // Reranked before the count changes, because the set is keyed by the old pair and the erase
    // needs the value still stored.
    rerank(ranked_, holder.address, address.held, address.held + amount);
    address.held += amount;
    std::size_t& client = address.clients[holder.client];
    rerank(address.ranked, holder.client, client, client + amount);
    client += amount;
    if (!across_) return;
    std::size_t& anywhere = anywhere_[holder.client];
    rerank(ranked_anywhere_, holder.client, anywhere, anywhere + amount);
    anywhere += amount;
}

void AddressShares::take_away(const Holder& holder, std::size_t amount) {
    if (amount == 0) return;
    const auto address = by_address_.find(holder.address);
    // Taking from an address or client that holds nothing is ignored.
    if (address == by_address_.end()) return;
    const auto client = address->second.clients.find(holder.client);
    if (client == address->second.clients.end()) return;
    rerank(address->second.ranked, holder.client, client->second, client->second - amount);
    // A client left holding nothing leaves its address's map, and an empty address leaves
    // by_address_, so addresses() counts only holders.
    if ((client->second -= amount) == 0) address->second.clients.erase(client);
    rerank(ranked_, holder.address, address->second.held, address->second.held - amount);
    if ((address->second.held -= amount) == 0) by_address_.erase(address);
    if (!across_) return;
    const auto anywhere = anywhere_.find(holder.client);
    rerank(ranked_anywhere_, holder.client, anywhere->second, anywhere->second - amount);
    if ((anywhere->second -= amount) == 0) anywhere_.erase(anywhere);
}

std::size_t AddressShares::held(ClientKey address) const {
    const auto it = by_address_.find(address);
    return it == by_address_.end() ? 0 : it->second.held;
}

std::size_t AddressShares::held(const Holder& holder) const {
    const auto address = by_address_.find(holder.address);
    if (address == by_address_.end()) return 0;
    const auto client = address->second.clients.find(holder.client);
    return client == address->second.clients.end() ? 0 : client->second;
}

std::size_t AddressShares::held_anywhere(ClientKey client) const {
    const auto it = anywhere_.find(client);
    return it == anywhere_.end() ? 0 : it->second;
}

// The pointer stays valid until a take_away empties that address and erases its entry.
const RankedClients* AddressShares::ranked(ClientKey address) const {
    const auto it = by_address_.find(address);
    return it == by_address_.end() ? nullptr : &it->second.ranked;
}

}  // namespace vondrik
