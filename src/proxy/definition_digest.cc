#include "proxy/definition_digest.h"

#include <openssl/evp.h>

#include <optional>
#include <string>
#include <string_view>

namespace zelvar::proxy {
namespace {

// Every part goes in with its length, and every optional one with whether
// it is there, so that no two different definitions make the same input.
void AddNumber(std::string* out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out->push_back(static_cast<char>(v >> shift));
}

void AddText(std::string* out, std::string_view text) {
  AddNumber(out, text.size());
  out->append(text);
}

}  // namespace

DefinitionDigest DefinitionDigest::Of(const ProxyInstance& d) {
  std::string input;
  for (const ProxyInstanceField& field : kProxyInstanceFields) {
    input += static_cast<char>(field.kind);
    switch (field.kind) {
      case ProxyInstanceField::Kind::kInt:
        AddNumber(&input, static_cast<uint64_t>(d.*field.int_member));
        break;
      case ProxyInstanceField::Kind::kText:
        AddText(&input, d.*field.text_member);
        break;
      case ProxyInstanceField::Kind::kOptInt: {
        const std::optional<int64_t>& v = d.*field.opt_int_member;
        input += v ? '1' : '0';
        if (v) AddNumber(&input, static_cast<uint64_t>(*v));
        break;
      }
      case ProxyInstanceField::Kind::kTextList: {
        const std::optional<TextList>& list = d.*field.list_member;
        input += list ? '1' : '0';
        if (!list) break;
        AddNumber(&input, list->size());
        for (const std::string& text : *list) AddText(&input, text);
        break;
      }
    }
  }
  AddText(&input, d.Invalid);  // the one member that is not a field
  DefinitionDigest digest;
  unsigned int len = 0;
  // SHA-256 cannot fail on memory that is there; the digest would stay
  // all zero.
  EVP_Digest(input.data(), input.size(), digest.bytes.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

}  // namespace zelvar::proxy
