/*
 * Gives expression trees copy, destroy and compare operations that work through long BinaryOp
 * chains with explicit stacks instead of recursion, so a deep left- or right-leaning chain such as
 * a + b + c + ... cannot exhaust the call stack. The ordinary variant operations are used only
 * where a BinaryOp has no BinaryOp child, and for every other alternative. It also maps operators
 * and statement kinds to their SQL text or kind word.
 */
#include "sqlkit/ast.hpp"

#include <utility>
#include <vector>

namespace sqlkit {

namespace {

// An empty Box counts as not binary, so a child that has been released or moved from never forces
// the explicit-stack path.
bool is_binary(const Box<Expr>& child) { return child && child->is<BinaryOp>(); }

// A BinaryOp whose children are no BinaryOps needs no explicit stack: the ordinary member-wise
// operations recurse only into bounded nesting.
bool is_short_chain(const BinaryOp& op) { return !is_binary(op.left) && !is_binary(op.right); }

// Deep copy of a BinaryOp tree, in post-order with an explicit stack.
Expr copy_binary_tree(const Expr& root) {
    // Each BinaryOp is visited twice: first to push its children (`expanded` false), then, once
    // both child copies are on `done`, to assemble its own copy.
    struct Item {
        const Expr* node;
        bool expanded;
    };
    std::vector<Item> work;
    // Finished copies, in the order they were completed; a parent takes its children from the top.
    std::vector<Box<Expr>> done;
    work.reserve(32);
    done.reserve(32);
    work.push_back({&root, false});
    // Example for (a + b) * c: the copies of a and b are made first, then a + b, then c; the root
    // pops c as right and a + b as left, leaving one entry.
    while (!work.empty()) {
        Item item = work.back();
        work.pop_back();
        const auto* op = item.node->get_if<BinaryOp>();
        if (op == nullptr) {
            // Copying a non-BinaryOp node goes through the Expr copy constructor; any BinaryOp
            // chain nested inside it, such as in function arguments, takes its own iterative path
            // there.
            done.emplace_back(*item.node);
            continue;
        }
        if (!item.expanded) {
            // The node is pushed back before its children so that it is popped only after both
            // subtrees are done. Right is pushed before left, so the left subtree finishes first
            // and lies below the right one on `done`.
            work.push_back({item.node, true});
            if (op->right) {
                work.push_back({op->right.get(), false});
            }
            if (op->left) {
                work.push_back({op->left.get(), false});
            }
            continue;
        }
        // The right copy sits on top of `done`, so it is taken first; a side that was null in the
        // source stays an empty Box.
        Box<Expr> right(nullptr);
        Box<Expr> left(nullptr);
        if (op->right) {
            right = std::move(done.back());
            done.pop_back();
        }
        if (op->left) {
            left = std::move(done.back());
            done.pop_back();
        }
        done.emplace_back(Expr(BinaryOp{std::move(left), op->op, std::move(right)}));
    }
    // After the loop, `done` holds exactly one entry: the copy of the root.
    return std::move(*done.back());
}

}  // namespace

// A BinaryOp source starts the new object as a NullLit, so the variant's own copy, which would
// recurse down the whole chain through the Box copies, never runs. The BinaryOp is then filled in
// below.
Expr::Expr(const Expr& other)
    : ExprVariant(other.is<BinaryOp>() ? ExprVariant(NullLit{}) : static_cast<const ExprVariant&>(other)) {
    if (const auto* op = other.get_if<BinaryOp>()) {
        // A short chain is copied member-wise: each Box child copy recurses only once into a
        // non-BinaryOp, so the depth stays bounded.
        if (is_short_chain(*op)) {
            ExprVariant::operator=(*op);
        } else {
            ExprVariant::operator=(static_cast<ExprVariant&&>(copy_binary_tree(other)));
        }
    }
}

Expr& Expr::operator=(const Expr& other) {
    if (this != &other) {
        // Copying first and then moving leaves *this untouched if the copy throws, and routes deep
        // chains through the iterative copy.
        Expr copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// Runs before the variant destroys its members. A node that is not a BinaryOp, or a short chain,
// is left to the ordinary member destruction.
Expr::~Expr() {
    auto* op = get_if<BinaryOp>();
    if (op == nullptr || is_short_chain(*op)) {
        return;
    }
    // Detach the children and take the tree apart one node at a time, so that no destructor runs
    // while another one of the same chain is still on the stack. Most chains fit the inline stack.
    constexpr std::size_t kInline = 32;
    Expr* inline_stack[kInline];
    std::size_t inline_size = 0;
    std::vector<Expr*> overflow;
    // Releasing empties the parent's Box, so when the parent is later destroyed it no longer owns
    // that child.
    auto push = [&](Box<Expr>& child) {
        Expr* node = child.release();
        if (node == nullptr) return;
        if (inline_size < kInline) {
            inline_stack[inline_size++] = node;
        } else {
            overflow.push_back(node);
        }
    };
    push(op->left);
    push(op->right);
    // The overflow vector is drained before the fixed array. Either order frees every node,
    // because each node's children are detached before it is deleted.
    while (inline_size > 0 || !overflow.empty()) {
        Expr* node;
        if (!overflow.empty()) {
            node = overflow.back();
            overflow.pop_back();
        } else {
            node = inline_stack[--inline_size];
        }
        // Detaching both children first means the node's own destructor finds a BinaryOp with
        // empty children, which is a short chain, and returns early instead of recursing.
        if (auto* inner = node->get_if<BinaryOp>()) {
            push(inner->left);
            push(inner->right);
        }
        delete node;
    }
}

// When at least one side is not a BinaryOp, the variant comparison decides directly, and different
// alternatives compare unequal. Two BinaryOps are compared pairwise with an explicit stack,
// stopping at the first difference.
bool Expr::operator==(const Expr& other) const {
    if (!is<BinaryOp>() || !other.is<BinaryOp>()) {
        return static_cast<const ExprVariant&>(*this) == static_cast<const ExprVariant&>(other);
    }
    std::vector<std::pair<const Expr*, const Expr*>> pending;
    pending.emplace_back(this, &other);
    while (!pending.empty()) {
        auto [a, b] = pending.back();
        pending.pop_back();
        const auto* x = a->get_if<BinaryOp>();
        const auto* y = b->get_if<BinaryOp>();
        // A BinaryOp paired with a non-BinaryOp is unequal; two non-BinaryOps use the variant
        // comparison, which recurses only into their own contents.
        if (x == nullptr || y == nullptr) {
            if (x != nullptr || y != nullptr) {
                return false;
            }
            if (!(static_cast<const ExprVariant&>(*a) == static_cast<const ExprVariant&>(*b))) {
                return false;
            }
            continue;
        }
        if (x->op != y->op) {
            return false;
        }
        // The left and right children are matched side by side; both empty counts as equal, and
        // exactly one empty as unequal.
        const Box<Expr>* sides[2][2] = {{&x->left, &y->left}, {&x->right, &y->right}};
        for (auto& side : sides) {
            const Box<Expr>& l = *side[0];
            const Box<Expr>& r = *side[1];
            if (!l || !r) {
                if (static_cast<bool>(l) != static_cast<bool>(r)) {
                    return false;
                }
                continue;
            }
            pending.emplace_back(l.get(), r.get());
        }
    }
    return true;
}

// The switch covers every listed operator; "?" is returned only for a value outside the
// enumerators.
std::string_view operator_sql(BinaryOperator op) {
    switch (op) {
        case BinaryOperator::Or: return "OR";
        case BinaryOperator::And: return "AND";
        case BinaryOperator::Xor: return "XOR";
        case BinaryOperator::Eq: return "=";
        case BinaryOperator::NotEq: return "<>";
        case BinaryOperator::Lt: return "<";
        case BinaryOperator::LtEq: return "<=";
        case BinaryOperator::Gt: return ">";
        case BinaryOperator::GtEq: return ">=";
        case BinaryOperator::Spaceship: return "<=>";
        case BinaryOperator::Plus: return "+";
        case BinaryOperator::Minus: return "-";
        case BinaryOperator::Multiply: return "*";
        case BinaryOperator::Divide: return "/";
        case BinaryOperator::Modulo: return "%";
        case BinaryOperator::IntDivide: return "//";
        case BinaryOperator::Power: return "^";
        case BinaryOperator::Concat: return "||";
        case BinaryOperator::BitAnd: return "&";
        case BinaryOperator::BitOr: return "|";
        case BinaryOperator::BitXor: return "#";
        case BinaryOperator::ShiftLeft: return "<<";
        case BinaryOperator::ShiftRight: return ">>";
        case BinaryOperator::Arrow: return "->";
        case BinaryOperator::LongArrow: return "->>";
        case BinaryOperator::HashArrow: return "#>";
        case BinaryOperator::HashLongArrow: return "#>>";
        case BinaryOperator::HashMinus: return "#-";
        case BinaryOperator::AtArrow: return "@>";
        case BinaryOperator::ArrowAt: return "<@";
        case BinaryOperator::Overlap: return "&&";
        case BinaryOperator::AtAt: return "@@";
        case BinaryOperator::AtQuestion: return "@?";
        case BinaryOperator::Question: return "?";
        case BinaryOperator::QuestionPipe: return "?|";
        case BinaryOperator::QuestionAnd: return "?&";
        case BinaryOperator::RegexMatch: return "~";
        case BinaryOperator::RegexIMatch: return "~*";
        case BinaryOperator::RegexNotMatch: return "!~";
        case BinaryOperator::RegexNotIMatch: return "!~*";
        case BinaryOperator::LikeOp: return "~~";
        case BinaryOperator::ILikeOp: return "~~*";
        case BinaryOperator::NotLikeOp: return "!~~";
        case BinaryOperator::NotILikeOp: return "!~~*";
        case BinaryOperator::StartsWith: return "^@";
        case BinaryOperator::Distance: return "<->";
    }
    return "?";
}

// The prefix and root operators are spelled as they are written before their operand; "?" is
// returned only for a value outside the enumerators.
std::string_view operator_sql(UnaryOperator op) {
    switch (op) {
        case UnaryOperator::Not: return "NOT";
        case UnaryOperator::Minus: return "-";
        case UnaryOperator::Plus: return "+";
        case UnaryOperator::BitNot: return "~";
        case UnaryOperator::SquareRoot: return "|/";
        case UnaryOperator::CubeRoot: return "||/";
        case UnaryOperator::Abs: return "@";
        case UnaryOperator::Unpack: return "*";
    }
    return "?";
}

// Lower-case words with underscores between parts. A value outside the enumerators falls back to
// "other", the same as StatementKind::Other.
std::string_view kind_word(StatementKind kind) {
    switch (kind) {
        case StatementKind::Query: return "query";
        case StatementKind::Insert: return "insert";
        case StatementKind::Update: return "update";
        case StatementKind::Delete: return "delete";
        case StatementKind::Merge: return "merge";
        case StatementKind::CreateTable: return "create_table";
        case StatementKind::CreateView: return "create_view";
        case StatementKind::CreateIndex: return "create_index";
        case StatementKind::CreateSchema: return "create_schema";
        case StatementKind::CreateSequence: return "create_sequence";
        case StatementKind::CreateFunction: return "create_function";
        case StatementKind::CreateType: return "create_type";
        case StatementKind::CreateOther: return "create";
        case StatementKind::Drop: return "drop";
        case StatementKind::Alter: return "alter";
        case StatementKind::Copy: return "copy";
        case StatementKind::Explain: return "explain";
        case StatementKind::Set: return "set";
        case StatementKind::Reset: return "reset";
        case StatementKind::Show: return "show";
        case StatementKind::Describe: return "describe";
        case StatementKind::Summarize: return "summarize";
        case StatementKind::Pragma: return "pragma";
        case StatementKind::Attach: return "attach";
        case StatementKind::Detach: return "detach";
        case StatementKind::Use: return "use";
        case StatementKind::Begin: return "begin";
        case StatementKind::Commit: return "commit";
        case StatementKind::Rollback: return "rollback";
        case StatementKind::Savepoint: return "savepoint";
        case StatementKind::Release: return "release";
        case StatementKind::Grant: return "grant";
        case StatementKind::Revoke: return "revoke";
        case StatementKind::Truncate: return "truncate";
        case StatementKind::Vacuum: return "vacuum";
        case StatementKind::Analyze: return "analyze";
        case StatementKind::Call: return "call";
        case StatementKind::Prepare: return "prepare";
        case StatementKind::Execute: return "execute";
        case StatementKind::Deallocate: return "deallocate";
        case StatementKind::Load: return "load";
        case StatementKind::Install: return "install";
        case StatementKind::Export: return "export";
        case StatementKind::Import: return "import";
        case StatementKind::Checkpoint: return "checkpoint";
        case StatementKind::Comment: return "comment";
        case StatementKind::Pivot: return "pivot";
        case StatementKind::Optimize: return "optimize";
        case StatementKind::System: return "system";
        case StatementKind::Other: return "other";
    }
    return "other";
}

// The five parsed statement types each map to a fixed kind, while an OtherStatement carries its
// own kind, set when it was built.
StatementKind statement_kind(const Statement& statement) {
    struct Visitor {
        StatementKind operator()(const Query&) const { return StatementKind::Query; }
        StatementKind operator()(const Insert&) const { return StatementKind::Insert; }
        StatementKind operator()(const Update&) const { return StatementKind::Update; }
        StatementKind operator()(const Delete&) const { return StatementKind::Delete; }
        StatementKind operator()(const Merge&) const { return StatementKind::Merge; }
        StatementKind operator()(const OtherStatement& other) const { return other.kind; }
    };
    return std::visit(Visitor{}, statement);
}

}  // namespace sqlkit
