/*
 * Builds error nodes linked by cause and walks them from the outermost error inwards. Copies of an
 * Error share its node, so attaching a stack makes a new node instead of changing the old one.
 */
#include "common/error.h"

#include "common/response_error.h"

namespace brisklet::common {

Error Error::New(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  return Error(std::move(n));
}

Error Error::WithCause(std::string text, Error cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->cause = std::move(cause);
  return Error(std::move(n));
}

const std::string& Error::Text() const {
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

Error Error::Cause() const { return node_ ? node_->cause : Error(); }

std::string Error::Detailed() const {
  if (!node_) return "<nil>";
  std::string out = node_->text;
  for (const Node* n = node_.get(); n; n = n->cause.node()) {
    // Only the outermost recorded stack is added; the texts of the causes are left out.
    if (!n->stack.empty()) {
      out += '\n';
      out += n->stack;
      break;
    }
  }
  return out;
}

const ResponseInfo* Error::Response() const {
  for (const Node* n = node_.get(); n; n = n->cause.node()) {
    if (n->response) return n->response.get();
  }
  return nullptr;
}

bool Error::Is(const Error& other) const {
  // An empty target matches only an empty error. Otherwise nodes are compared by address, so equal
  // texts alone do not match.
  if (!other.node_) return !node_;
  for (const Node* n = node_.get(); n; n = n->cause.node()) {
    if (n == other.node_.get()) return true;
  }
  return false;
}

Error Error::WithStack(std::string stack) const {
  if (!node_) return *this;
  auto n = std::make_shared<Node>(*node_);
  n->stack = std::move(stack);
  return Error(std::move(n));
}

}  // namespace brisklet::common
