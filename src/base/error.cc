/*
 * Builds the immutable nodes behind Error and walks their chains. Each constructor fills a fresh
 * Node and hands it over as shared_ptr<const Node>, so copies share one node and it never changes
 * afterwards. Wrap and Embed link the new node to a copy of the current error through cause, while
 * Join keeps its parts in joined. Message follows the cause links; Is and FindPayload walk the
 * causes and recurse into each level's joined list.
 */
#include "base/error.h"

namespace kx {

Error::Error(std::string message) {
  auto n = std::make_shared<Node>();
  n->text = std::move(message);
  node_ = std::move(n);
}

Error Error::Sentinel(std::string message) {
  auto n = std::make_shared<Node>();
  n->text = std::move(message);
  // The node's own address becomes its identity. WithPayload copies the node, identity included,
  // so SameAs still matches the copy against the sentinel.
  n->identity = n.get();
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::Join(std::vector<Error> errors) {
  auto n = std::make_shared<Node>();
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) n->text += '\n';
    n->text += errors[i].Message();
  }
  n->joined = std::move(errors);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::Wrap(std::string_view what) const {
  auto n = std::make_shared<Node>();
  n->text = std::string(what);
  n->cause = std::make_shared<const Error>(*this);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::Embed(std::string message) const {
  auto n = std::make_shared<Node>();
  n->text = std::move(message);
  n->cause = std::make_shared<const Error>(*this);
  n->embeds_cause = true;
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

std::string Error::Message() const {
  std::string out = node_->text;
  // Appends each cause's own text until it reaches a node that embeds its cause, because that text
  // already shows the rest. For example, "a" wrapping an embed whose text is "x (b: c)" gives "a:
  // x (b: c)".
  for (const Error* e = this; e->Cause() != nullptr && !e->node_->embeds_cause; e = e->Cause()) {
    out += ": ";
    out += e->Cause()->node_->text;
  }
  return out;
}

const std::string& Error::Text() const { return node_->text; }

const Error* Error::Cause() const { return node_->cause.get(); }

const std::vector<Error>& Error::Joined() const { return node_->joined; }

bool Error::SameAs(const Error& other) const {
  if (node_ == other.node_) return true;
  return node_->identity != nullptr && node_->identity == other.node_->identity;
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->SameAs(target)) return true;
    for (const Error& j : e->node_->joined) {
      if (j.Is(target)) return true;
    }
  }
  return false;
}

const std::any* Error::FindPayload(bool (*match)(const std::any&)) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_->payload.has_value() && match(e->node_->payload)) return &e->node_->payload;
    for (const Error& j : e->node_->joined) {
      if (const std::any* a = j.FindPayload(match)) return a;
    }
  }
  return nullptr;
}

}  // namespace kx
