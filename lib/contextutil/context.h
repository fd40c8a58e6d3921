// Request identifiers carried by a context, as the shared library's loggers
// read them. The plugin itself stores none of these; they exist for the
// context forms of the logging operations.
#pragma once

#include <any>
#include <map>
#include <string>
#include <utility>

namespace twk::contextutil {

// The identifiers of the request a record belongs to.
struct ContextData {
  std::string PartnerID;
  std::string VendorID;
  std::string ProductID;
  std::string UserID;
  std::string CompanyID;
  std::string SiteID;
  std::string EndpointID;
  std::string AgentID;
  std::string ClientID;
  std::string TransactionID;
  std::string RequestID;
  std::string ClientAddress;
};

// Key type under which a ContextData value is kept (the key value is 0).
struct correlationIDType {
  int value = 0;
};
// Text-typed keys, such as "TransactionID".
struct contextKey {
  std::string value;
};

inline const contextKey kTransactionIDKey{"TransactionID"};

// An immutable bag of values: WithValue returns a new context and leaves the
// receiver unchanged, so a context can be shared between tasks.
class Context {
 public:
  Context WithValue(correlationIDType, std::any v) const {
    Context c = *this;
    c.correlation_ = std::move(v);
    return c;
  }
  Context WithValue(const contextKey& key, std::any v) const {
    Context c = *this;
    c.keyed_[key.value] = std::move(v);
    return c;
  }
  // Empty when nothing is stored under the key.
  const std::any& Value(correlationIDType) const { return correlation_; }
  const std::any& Value(const contextKey& key) const {
    static const std::any kNone;
    auto it = keyed_.find(key.value);
    return it == keyed_.end() ? kNone : it->second;
  }

 private:
  std::any correlation_;
  std::map<std::string, std::any> keyed_;
};

inline Context WithContextData(const Context& parent, ContextData data) {
  return parent.WithValue(correlationIDType{}, std::move(data));
}

// The text stored under "TransactionID"; empty when absent or not a text.
inline std::string TransactionID(const Context& ctx) {
  const std::any& v = ctx.Value(kTransactionIDKey);
  if (const auto* s = std::any_cast<std::string>(&v)) return *s;
  return {};
}

}  // namespace twk::contextutil
