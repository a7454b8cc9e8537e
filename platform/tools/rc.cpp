/*
 * ovnbr_rc: the project's resource compiler.  Reads the subset of the
 * Windows resource-script language that the monitor's .rc file uses and
 * writes a C++ source holding the compiled resources as one blob in the ELF
 * section ".ovnbr_rsrc" (blob format: platform/resources.h).
 *
 *   ovnbr_rc [-I dir]... -o output.cpp input.rc
 *
 * Contents:
 *   Preprocess      #include, #define, #undef, #ifdef/#ifndef/#if/#else/
 *                   #endif, #pragma; headers (.h, .c) give only their
 *                   directives, as with rc.exe; <system> includes are
 *                   skipped, the built-in constants stand in for them
 *   Tokens          identifiers, numbers, strings, punctuation
 *   Expressions     numbers, constants, + - | & ~ ( ), and NOT (clears
 *                   bits of a control's default style)
 *   Statements      STRINGTABLE, DIALOG/DIALOGEX with STYLE, EXSTYLE,
 *                   CAPTION, FONT and the control statements LTEXT, CTEXT,
 *                   RTEXT, EDITTEXT, GROUPBOX, PUSHBUTTON, DEFPUSHBUTTON,
 *                   CHECKBOX, AUTOCHECKBOX, RADIOBUTTON, AUTORADIOBUTTON,
 *                   STATE3, AUTO3STATE, CONTROL; BITMAP; LANGUAGE (ignored)
 *   Emit            the blob as a byte array in its section
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// ---- errors ----

struct RcError : std::runtime_error {
    explicit RcError(const std::string &what) : std::runtime_error(what) {}
};

// ---- built-in constants: the values of the Windows headers ----

const std::map<std::string, int64_t> &BuiltinConstants()
{
    static const std::map<std::string, int64_t> constants = {
        // window styles
        {"WS_OVERLAPPED", 0x00000000}, {"WS_POPUP", 0x80000000}, {"WS_CHILD", 0x40000000},
        {"WS_MINIMIZE", 0x20000000}, {"WS_VISIBLE", 0x10000000}, {"WS_DISABLED", 0x08000000},
        {"WS_CLIPSIBLINGS", 0x04000000}, {"WS_CLIPCHILDREN", 0x02000000},
        {"WS_MAXIMIZE", 0x01000000}, {"WS_CAPTION", 0x00C00000}, {"WS_BORDER", 0x00800000},
        {"WS_DLGFRAME", 0x00400000}, {"WS_VSCROLL", 0x00200000}, {"WS_HSCROLL", 0x00100000},
        {"WS_SYSMENU", 0x00080000}, {"WS_THICKFRAME", 0x00040000}, {"WS_GROUP", 0x00020000},
        {"WS_TABSTOP", 0x00010000}, {"WS_MINIMIZEBOX", 0x00020000},
        {"WS_MAXIMIZEBOX", 0x00010000},
        // extended window styles
        {"WS_EX_DLGMODALFRAME", 0x00000001}, {"WS_EX_NOPARENTNOTIFY", 0x00000004},
        {"WS_EX_TOPMOST", 0x00000008}, {"WS_EX_ACCEPTFILES", 0x00000010},
        {"WS_EX_TRANSPARENT", 0x00000020}, {"WS_EX_TOOLWINDOW", 0x00000080},
        {"WS_EX_WINDOWEDGE", 0x00000100}, {"WS_EX_CLIENTEDGE", 0x00000200},
        {"WS_EX_CONTEXTHELP", 0x00000400}, {"WS_EX_RIGHT", 0x00001000},
        {"WS_EX_LEFT", 0x00000000}, {"WS_EX_STATICEDGE", 0x00020000},
        {"WS_EX_APPWINDOW", 0x00040000}, {"WS_EX_CONTROLPARENT", 0x00010000},
        // dialog styles
        {"DS_ABSALIGN", 0x0001}, {"DS_SYSMODAL", 0x0002}, {"DS_3DLOOK", 0x0004},
        {"DS_FIXEDSYS", 0x0008}, {"DS_NOFAILCREATE", 0x0010}, {"DS_LOCALEDIT", 0x0020},
        {"DS_SETFONT", 0x0040}, {"DS_MODALFRAME", 0x0080}, {"DS_NOIDLEMSG", 0x0100},
        {"DS_SETFOREGROUND", 0x0200}, {"DS_CONTROL", 0x0400}, {"DS_CENTER", 0x0800},
        {"DS_CENTERMOUSE", 0x1000}, {"DS_CONTEXTHELP", 0x2000},
        // edit styles
        {"ES_LEFT", 0x0000}, {"ES_CENTER", 0x0001}, {"ES_RIGHT", 0x0002},
        {"ES_MULTILINE", 0x0004}, {"ES_UPPERCASE", 0x0008}, {"ES_LOWERCASE", 0x0010},
        {"ES_PASSWORD", 0x0020}, {"ES_AUTOVSCROLL", 0x0040}, {"ES_AUTOHSCROLL", 0x0080},
        {"ES_NOHIDESEL", 0x0100}, {"ES_OEMCONVERT", 0x0400}, {"ES_READONLY", 0x0800},
        {"ES_WANTRETURN", 0x1000}, {"ES_NUMBER", 0x2000},
        // button styles
        {"BS_PUSHBUTTON", 0x0000}, {"BS_DEFPUSHBUTTON", 0x0001}, {"BS_CHECKBOX", 0x0002},
        {"BS_AUTOCHECKBOX", 0x0003}, {"BS_RADIOBUTTON", 0x0004}, {"BS_3STATE", 0x0005},
        {"BS_AUTO3STATE", 0x0006}, {"BS_GROUPBOX", 0x0007}, {"BS_USERBUTTON", 0x0008},
        {"BS_AUTORADIOBUTTON", 0x0009}, {"BS_OWNERDRAW", 0x000B}, {"BS_LEFTTEXT", 0x0020},
        {"BS_TEXT", 0x0000}, {"BS_ICON", 0x0040}, {"BS_BITMAP", 0x0080}, {"BS_LEFT", 0x0100},
        {"BS_RIGHT", 0x0200}, {"BS_CENTER", 0x0300}, {"BS_TOP", 0x0400},
        {"BS_BOTTOM", 0x0800}, {"BS_VCENTER", 0x0C00}, {"BS_PUSHLIKE", 0x1000},
        {"BS_MULTILINE", 0x2000}, {"BS_NOTIFY", 0x4000}, {"BS_FLAT", 0x8000},
        // static styles
        {"SS_LEFT", 0x0000}, {"SS_CENTER", 0x0001}, {"SS_RIGHT", 0x0002}, {"SS_ICON", 0x0003},
        {"SS_BLACKRECT", 0x0004}, {"SS_GRAYRECT", 0x0005}, {"SS_WHITERECT", 0x0006},
        {"SS_BLACKFRAME", 0x0007}, {"SS_GRAYFRAME", 0x0008}, {"SS_WHITEFRAME", 0x0009},
        {"SS_SIMPLE", 0x000B}, {"SS_LEFTNOWORDWRAP", 0x000C}, {"SS_BITMAP", 0x000E},
        {"SS_ETCHEDHORZ", 0x0010}, {"SS_ETCHEDVERT", 0x0011}, {"SS_ETCHEDFRAME", 0x0012},
        {"SS_NOPREFIX", 0x0080}, {"SS_NOTIFY", 0x0100}, {"SS_CENTERIMAGE", 0x0200},
        {"SS_RIGHTJUST", 0x0400}, {"SS_REALSIZEIMAGE", 0x0800}, {"SS_SUNKEN", 0x1000},
        // dialog command ids
        {"IDOK", 1}, {"IDCANCEL", 2}, {"IDABORT", 3}, {"IDRETRY", 4}, {"IDIGNORE", 5},
        {"IDYES", 6}, {"IDNO", 7}, {"IDCLOSE", 8}, {"IDHELP", 9},
    };
    return constants;
}

const uint32_t WS_CHILD = 0x40000000, WS_VISIBLE = 0x10000000, WS_POPUP = 0x80000000;
const uint32_t WS_BORDER = 0x00800000, WS_SYSMENU = 0x00080000, WS_CAPTION = 0x00C00000;
const uint32_t WS_GROUP = 0x00020000, WS_TABSTOP = 0x00010000, DS_SETFONT = 0x0040;
const uint32_t RT_BITMAP = 2, RT_DIALOG = 5, RT_STRING = 6;

// ---- preprocessing ----

struct Line {
    std::string file;
    int number;
    std::string text;
};

std::string DirName(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool EndsWith(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string Trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Removes comments from a whole file, keeping line breaks so that line
// numbers stay right, and leaving string literals alone.
std::string StripComments(const std::string &in)
{
    std::string out;
    bool inString = false, inBlock = false;
    for (size_t i = 0; i < in.size(); i++) {
        char c = in[i];
        char next = i + 1 < in.size() ? in[i + 1] : '\0';
        if (inBlock) {
            if (c == '*' && next == '/') {
                inBlock = false;
                i++;
                out += ' ';
            } else if (c == '\n') {
                out += '\n';
            }
            continue;
        }
        if (inString) {
            out += c;
            if (c == '\\' && next != '\0' && next != '\n') {
                out += next;
                i++;
            } else if (c == '"' || c == '\n') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
            out += c;
        } else if (c == '/' && next == '/') {
            while (i < in.size() && in[i] != '\n')
                i++;
            out += '\n';
        } else if (c == '/' && next == '*') {
            inBlock = true;
            i++;
        } else {
            out += c;
        }
    }
    return out;
}

struct Preprocessor {
    std::vector<std::string> includeDirs;
    std::map<std::string, std::string> defines; // name -> replacement text
    std::vector<Line> lines;                    // what the statement parser reads
    int depth = 0;

    int64_t EvalDirective(const std::string &expr, const std::string &where);

    void Process(const std::string &path)
    {
        if (++depth > 16)
            throw RcError(path + ": includes nested too deeply");
        std::ifstream in(path, std::ios::binary);
        if (!in)
            throw RcError(path + ": cannot open");
        std::stringstream buffer;
        buffer << in.rdbuf();
        std::string text = StripComments(buffer.str());
        bool headerOnly = EndsWith(path, ".h") || EndsWith(path, ".c");

        // Condition stack: each level says whether its lines are taken and
        // whether an earlier branch of it was already taken.
        struct Cond {
            bool active;
            bool taken;
        };
        std::vector<Cond> conds;
        auto active = [&]() {
            for (const Cond &c : conds)
                if (!c.active)
                    return false;
            return true;
        };

        std::istringstream stream(text);
        std::string raw;
        int number = 0;
        while (std::getline(stream, raw)) {
            number++;
            std::string where = path + ":" + std::to_string(number);
            std::string line = Trim(raw);
            if (line.empty() || line[0] != '#') {
                if (active() && !headerOnly && !line.empty())
                    lines.push_back({path, number, line});
                continue;
            }
            std::string body = Trim(line.substr(1));
            size_t space = body.find_first_of(" \t");
            std::string directive = body.substr(0, space);
            std::string rest = space == std::string::npos ? "" : Trim(body.substr(space));
            if (directive == "ifdef" || directive == "ifndef") {
                bool defined = defines.count(rest) != 0 || BuiltinConstants().count(rest) != 0;
                bool on = directive == "ifdef" ? defined : !defined;
                conds.push_back({on, on});
            } else if (directive == "if") {
                bool on = active() && EvalDirective(rest, where) != 0;
                conds.push_back({on, on});
            } else if (directive == "else") {
                if (conds.empty())
                    throw RcError(where + ": #else without #if");
                conds.back().active = !conds.back().taken;
                conds.back().taken = true;
            } else if (directive == "endif") {
                if (conds.empty())
                    throw RcError(where + ": #endif without #if");
                conds.pop_back();
            } else if (!active()) {
                continue;
            } else if (directive == "define") {
                size_t end = rest.find_first_of(" \t(");
                std::string name = rest.substr(0, end);
                if (name.empty())
                    throw RcError(where + ": #define without a name");
                if (end != std::string::npos && rest[end] == '(')
                    continue; // macros with arguments are of no use to resources
                defines[name] = end == std::string::npos ? "" : Trim(rest.substr(end));
            } else if (directive == "undef") {
                defines.erase(rest);
            } else if (directive == "include") {
                if (!rest.empty() && rest[0] == '<')
                    continue; // the Windows headers: built-in constants stand in
                if (rest.size() < 2 || rest[0] != '"' || rest.back() != '"')
                    throw RcError(where + ": bad #include");
                std::string name = rest.substr(1, rest.size() - 2);
                std::vector<std::string> dirs = {DirName(path)};
                dirs.insert(dirs.end(), includeDirs.begin(), includeDirs.end());
                std::string found;
                for (const std::string &dir : dirs) {
                    std::string candidate = dir + "/" + name;
                    if (std::ifstream(candidate).good()) {
                        found = candidate;
                        break;
                    }
                }
                if (found.empty())
                    throw RcError(where + ": cannot find \"" + name + "\"");
                Process(found);
            } else if (directive == "pragma") {
                continue;
            } else {
                throw RcError(where + ": unsupported directive #" + directive);
            }
        }
        if (!conds.empty())
            throw RcError(path + ": #if without #endif");
        depth--;
    }
};

// ---- tokens ----

enum TokenKind { TOK_END, TOK_IDENT, TOK_NUMBER, TOK_STRING, TOK_PUNCT };

struct Token {
    TokenKind kind;
    std::string text; // identifier, string contents or punctuation
    int64_t value;    // numbers
    std::string where;
};

void TokenizeInto(const std::string &text, const std::string &where, std::vector<Token> &out)
{
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            i++;
        } else if (isalpha((unsigned char)c) || c == '_') {
            size_t b = i;
            while (i < text.size() && (isalnum((unsigned char)text[i]) || text[i] == '_'))
                i++;
            out.push_back({TOK_IDENT, text.substr(b, i - b), 0, where});
        } else if (isdigit((unsigned char)c)) {
            size_t b = i;
            while (i < text.size() && isalnum((unsigned char)text[i]))
                i++;
            std::string digits = text.substr(b, i - b);
            while (!digits.empty() && (digits.back() == 'L' || digits.back() == 'l' ||
                                       digits.back() == 'U' || digits.back() == 'u'))
                digits.pop_back();
            char *end = nullptr;
            int base = digits.size() > 2 && (digits[1] == 'x' || digits[1] == 'X') ? 16 : 10;
            unsigned long long v = strtoull(digits.c_str(), &end, base);
            if (digits.empty() || *end != '\0')
                throw RcError(where + ": bad number " + text.substr(b, i - b));
            out.push_back({TOK_NUMBER, digits, (int64_t)v, where});
        } else if (c == '"') {
            std::string s;
            i++;
            for (;;) {
                if (i >= text.size())
                    throw RcError(where + ": unterminated string");
                char d = text[i++];
                if (d == '"') {
                    if (i < text.size() && text[i] == '"') { // "" is a quote, as in rc.exe
                        s += '"';
                        i++;
                        continue;
                    }
                    break;
                }
                if (d == '\\' && i < text.size()) {
                    char e = text[i++];
                    switch (e) {
                    case 'n': s += '\n'; break;
                    case 't': s += '\t'; break;
                    case 'a': s += '\a'; break;
                    case '\\': s += '\\'; break;
                    case '"': s += '"'; break;
                    case '0': s += '\0'; break;
                    default: s += '\\'; s += e; break;
                    }
                    continue;
                }
                s += d;
            }
            out.push_back({TOK_STRING, s, 0, where});
        } else if (std::string(",|&+-~(){}").find(c) != std::string::npos) {
            out.push_back({TOK_PUNCT, std::string(1, c), 0, where});
            i++;
        } else {
            throw RcError(where + ": unexpected character '" + std::string(1, c) + "'");
        }
    }
}

// ---- expressions and statements ----

struct Style {
    uint32_t set = 0;
    uint32_t cleared = 0;
    uint32_t Apply(uint32_t defaults) const { return (defaults | set) & ~cleared; }
};

struct Item {
    int32_t id;
    uint32_t style, exStyle;
    int32_t x, y, cx, cy;
    uint32_t textOrdinal;
    std::string className, text;
};

struct Dialog {
    uint32_t style = WS_POPUP | WS_BORDER | WS_SYSMENU, exStyle = 0;
    int32_t x = 0, y = 0, cx = 0, cy = 0;
    uint32_t pointSize = 0;
    std::string caption, fontName;
    std::vector<Item> items;
};

struct Resource {
    uint32_t type, id;
    std::vector<uint8_t> data;
};

struct Parser {
    std::vector<Token> toks;
    size_t pos = 0;
    const std::map<std::string, std::string> *defines = nullptr;
    std::string baseDir;
    std::vector<Resource> resources;

    const Token &Peek(size_t ahead = 0) const
    {
        static const Token end = {TOK_END, "", 0, "end of input"};
        return pos + ahead < toks.size() ? toks[pos + ahead] : end;
    }
    const Token &Next()
    {
        const Token &t = Peek();
        if (pos < toks.size())
            pos++;
        return t;
    }
    [[noreturn]] void Fail(const std::string &what) const
    {
        throw RcError(Peek().where + ": " + what + " (at '" + Peek().text + "')");
    }
    bool IsPunct(const char *p, size_t ahead = 0) const
    {
        return Peek(ahead).kind == TOK_PUNCT && Peek(ahead).text == p;
    }
    bool IsWord(const char *w, size_t ahead = 0) const
    {
        return Peek(ahead).kind == TOK_IDENT && Peek(ahead).text == w;
    }
    void Expect(const char *p)
    {
        if (!IsPunct(p))
            Fail(std::string("expected '") + p + "'");
        pos++;
    }
    bool Accept(const char *p)
    {
        if (!IsPunct(p))
            return false;
        pos++;
        return true;
    }
    bool IsBegin() const { return IsWord("BEGIN") || IsPunct("{"); }
    bool IsEnd() const { return IsWord("END") || IsPunct("}"); }

    // A constant's value: its #define expanded and evaluated, or a built-in.
    int64_t Constant(const std::string &name, int guard)
    {
        if (guard > 32)
            Fail("constant " + name + " defined in terms of itself");
        auto d = defines->find(name);
        if (d != defines->end()) {
            std::vector<Token> sub;
            TokenizeInto(d->second, Peek().where, sub);
            Parser inner;
            inner.toks = sub;
            inner.defines = defines;
            int64_t v = inner.Expr(guard + 1).set;
            if (inner.Peek().kind != TOK_END)
                Fail("constant " + name + " is not a number");
            return v;
        }
        auto b = BuiltinConstants().find(name);
        if (b != BuiltinConstants().end())
            return b->second;
        Fail("unknown constant " + name);
    }

    // Style-aware expression: "NOT x" collects bits to clear from defaults.
    struct Value {
        int64_t set;
        uint32_t cleared;
    };
    Value Primary(int guard)
    {
        const Token &t = Peek();
        if (t.kind == TOK_NUMBER) {
            pos++;
            return {t.value, 0};
        }
        if (t.kind == TOK_IDENT && t.text == "NOT") {
            pos++;
            Value v = Primary(guard);
            return {0, (uint32_t)v.set | v.cleared};
        }
        if (t.kind == TOK_IDENT) {
            pos++;
            return {Constant(t.text, guard), 0};
        }
        if (Accept("(")) {
            Value v = Expr(guard);
            Expect(")");
            return v;
        }
        if (Accept("-")) {
            Value v = Primary(guard);
            return {-v.set, v.cleared};
        }
        if (Accept("~")) {
            Value v = Primary(guard);
            return {~v.set, v.cleared};
        }
        Fail("expected a number");
    }
    Value Expr(int guard = 0)
    {
        Value v = Primary(guard);
        for (;;) {
            if (Accept("|")) {
                Value r = Primary(guard);
                v = {v.set | r.set, v.cleared | r.cleared};
            } else if (Accept("&")) {
                Value r = Primary(guard);
                v = {v.set & r.set, v.cleared | r.cleared};
            } else if (Accept("+")) {
                Value r = Primary(guard);
                v = {v.set + r.set, v.cleared | r.cleared};
            } else if (Accept("-")) {
                Value r = Primary(guard);
                v = {v.set - r.set, v.cleared | r.cleared};
            } else {
                return v;
            }
        }
    }
    int64_t Number()
    {
        Value v = Expr();
        if (v.cleared != 0)
            Fail("NOT is only allowed in styles");
        return v.set;
    }
    int32_t Int() { return (int32_t)Number(); }
    Style StyleExpr()
    {
        Value v = Expr();
        Style s;
        s.set = (uint32_t)v.set;
        s.cleared = v.cleared & ~(uint32_t)v.set;
        return s;
    }
    std::string String()
    {
        if (Peek().kind != TOK_STRING)
            Fail("expected a string");
        return Next().text;
    }
    bool StartsNumber() const
    {
        return Peek().kind == TOK_NUMBER || Peek().kind == TOK_IDENT || IsPunct("(") ||
               IsPunct("-") || IsPunct("~");
    }

    void Add(uint32_t type, uint32_t id, std::vector<uint8_t> data)
    {
        for (const Resource &r : resources)
            if (r.type == type && r.id == id)
                Fail("resource " + std::to_string(id) + " defined twice");
        resources.push_back({type, id, std::move(data)});
    }

    // Memory options of old scripts, meaningless here.
    void SkipMemoryOptions()
    {
        static const char *const options[] = {"DISCARDABLE", "PRELOAD", "LOADONCALL", "MOVEABLE",
                                              "FIXED", "PURE", "IMPURE"};
        for (bool again = true; again;) {
            again = false;
            for (const char *o : options)
                if (IsWord(o)) {
                    pos++;
                    again = true;
                }
        }
    }

    void StringTable()
    {
        SkipMemoryOptions();
        while (!IsBegin() && Peek().kind == TOK_IDENT)
            SkipOptionStatement();
        if (!IsBegin())
            Fail("expected BEGIN");
        pos++;
        while (!IsEnd()) {
            if (Peek().kind == TOK_END)
                Fail("STRINGTABLE without END");
            int64_t id = Number();
            if (id < 0 || id > 0xFFFF)
                Fail("string id out of range");
            Accept(",");
            std::string text = String();
            Add(RT_STRING, (uint32_t)id, std::vector<uint8_t>(text.begin(), text.end()));
        }
        pos++;
    }

    // LANGUAGE, CHARACTERISTICS, VERSION and their numbers.
    void SkipOptionStatement()
    {
        if (IsWord("LANGUAGE")) {
            pos++;
            Number();
            Expect(",");
            Number();
        } else if (IsWord("CHARACTERISTICS") || IsWord("VERSION")) {
            pos++;
            Number();
        } else {
            Fail("unexpected word");
        }
    }

    void Control(Dialog &dlg, bool extended)
    {
        std::string kw = Next().text;
        struct Kind {
            const char *keyword;
            const char *cls;
            uint32_t defaults;
            bool hasText;
        };
        static const Kind kinds[] = {
            {"LTEXT", "Static", 0x0000 | WS_GROUP, true},
            {"CTEXT", "Static", 0x0001 | WS_GROUP, true},
            {"RTEXT", "Static", 0x0002 | WS_GROUP, true},
            {"EDITTEXT", "Edit", 0x0000 | WS_BORDER | WS_TABSTOP, false},
            {"GROUPBOX", "Button", 0x0007, true},
            {"PUSHBUTTON", "Button", 0x0000 | WS_TABSTOP, true},
            {"DEFPUSHBUTTON", "Button", 0x0001 | WS_TABSTOP, true},
            {"CHECKBOX", "Button", 0x0002 | WS_TABSTOP, true},
            {"AUTOCHECKBOX", "Button", 0x0003 | WS_TABSTOP, true},
            {"RADIOBUTTON", "Button", 0x0004 | WS_TABSTOP, true},
            {"AUTORADIOBUTTON", "Button", 0x0009 | WS_TABSTOP, true},
            {"STATE3", "Button", 0x0005 | WS_TABSTOP, true},
            {"AUTO3STATE", "Button", 0x0006 | WS_TABSTOP, true},
        };
        Item item{};
        if (kw == "CONTROL") {
            if (Peek().kind == TOK_STRING) {
                item.text = String();
            } else {
                int64_t ordinal = Number();
                if (ordinal <= 0 || ordinal > 0xFFFF)
                    Fail("resource ordinal out of range");
                item.textOrdinal = (uint32_t)ordinal;
            }
            Expect(",");
            item.id = Int();
            Expect(",");
            if (Peek().kind == TOK_STRING) {
                item.className = String();
            } else {
                std::string cls = Next().text;
                if (cls == "BUTTON")
                    item.className = "Button";
                else if (cls == "EDIT")
                    item.className = "Edit";
                else if (cls == "STATIC")
                    item.className = "Static";
                else
                    Fail("unknown control class " + cls);
            }
            Expect(",");
            item.style = StyleExpr().Apply(WS_CHILD | WS_VISIBLE);
            Expect(",");
            item.x = Int();
            Expect(",");
            item.y = Int();
            Expect(",");
            item.cx = Int();
            Expect(",");
            item.cy = Int();
            if (Accept(","))
                item.exStyle = (uint32_t)Number();
        } else {
            const Kind *kind = nullptr;
            for (const Kind &k : kinds)
                if (kw == k.keyword)
                    kind = &k;
            if (kind == nullptr) {
                pos--;
                Fail("unsupported control statement");
            }
            item.className = kind->cls;
            if (kind->hasText) {
                item.text = String();
                Expect(",");
            }
            item.id = Int();
            Expect(",");
            item.x = Int();
            Expect(",");
            item.y = Int();
            Expect(",");
            item.cx = Int();
            Expect(",");
            item.cy = Int();
            Style style;
            if (Accept(","))
                style = StyleExpr();
            item.style = style.Apply(WS_CHILD | WS_VISIBLE | kind->defaults);
            if (Accept(","))
                item.exStyle = (uint32_t)Number();
        }
        if (extended && Accept(","))
            Number(); // help id of DIALOGEX controls
        if (item.className.size() >= 32 || item.text.size() >= 256)
            Fail("control text or class too long");
        dlg.items.push_back(item);
        if (dlg.items.size() > 64)
            Fail("more than 64 controls");
    }

    void DialogStatement(uint32_t id, bool extended)
    {
        Dialog dlg;
        SkipMemoryOptions();
        dlg.x = Int();
        Expect(",");
        dlg.y = Int();
        Expect(",");
        dlg.cx = Int();
        Expect(",");
        dlg.cy = Int();
        if (extended && Accept(","))
            Number(); // help id
        bool hasCaption = false, hasFont = false;
        while (!IsBegin()) {
            if (IsWord("STYLE")) {
                pos++;
                dlg.style = StyleExpr().Apply(0);
            } else if (IsWord("EXSTYLE")) {
                pos++;
                dlg.exStyle = (uint32_t)Number();
            } else if (IsWord("CAPTION")) {
                pos++;
                dlg.caption = String();
                hasCaption = true;
            } else if (IsWord("FONT")) {
                pos++;
                dlg.pointSize = (uint32_t)Number();
                Expect(",");
                dlg.fontName = String();
                hasFont = true;
                if (extended) // weight, italic, charset
                    while (Accept(","))
                        Number();
            } else if (Peek().kind == TOK_IDENT) {
                SkipOptionStatement();
            } else {
                Fail("expected a dialog option or BEGIN");
            }
        }
        // rc.exe adds these whatever STYLE says.
        if (hasCaption)
            dlg.style |= WS_CAPTION;
        if (hasFont)
            dlg.style |= DS_SETFONT;
        if (dlg.caption.size() >= 256 || dlg.fontName.size() >= 32)
            Fail("caption or font name too long");
        pos++;
        while (!IsEnd()) {
            if (Peek().kind != TOK_IDENT)
                Fail("expected a control statement");
            Control(dlg, extended);
        }
        pos++;
        Add(RT_DIALOG, id, EncodeDialog(dlg));
    }

    void BitmapStatement(uint32_t id)
    {
        SkipMemoryOptions();
        std::string name = String();
        std::string path = name.size() > 0 && name[0] == '/' ? name : baseDir + "/" + name;
        std::ifstream in(path, std::ios::binary);
        if (!in)
            Fail("cannot open bitmap " + path);
        std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
        // The resource is the bitmap without its file header, as Windows keeps it.
        if (file.size() < 14 + 40 || file[0] != 'B' || file[1] != 'M')
            Fail("not a .bmp file: " + path);
        Add(RT_BITMAP, id, std::vector<uint8_t>(file.begin() + 14, file.end()));
    }

    void Run()
    {
        while (Peek().kind != TOK_END) {
            if (IsWord("STRINGTABLE")) {
                pos++;
                StringTable();
                continue;
            }
            if (IsWord("LANGUAGE")) {
                SkipOptionStatement();
                continue;
            }
            if (Peek().kind == TOK_STRING)
                Fail("named resources are not supported; use a number");
            int64_t id = Number();
            if (id <= 0 || id > 0xFFFF)
                Fail("resource id out of range");
            if (Accept(","))
                Fail("unexpected ','");
            std::string type = Next().text;
            if (type == "DIALOG" || type == "DIALOGEX") {
                DialogStatement((uint32_t)id, type == "DIALOGEX");
            } else if (type == "BITMAP") {
                BitmapStatement((uint32_t)id);
            } else {
                pos--;
                Fail("unsupported resource type");
            }
        }
    }

    // ---- encoding ----

    static void PutU32(std::vector<uint8_t> &out, uint32_t v)
    {
        for (int i = 0; i < 4; i++)
            out.push_back((uint8_t)(v >> (8 * i)));
    }
    static void PutStr(std::vector<uint8_t> &out, const std::string &s)
    {
        PutU32(out, (uint32_t)s.size());
        out.insert(out.end(), s.begin(), s.end());
    }
    static std::vector<uint8_t> EncodeDialog(const Dialog &d)
    {
        std::vector<uint8_t> out;
        PutU32(out, d.style);
        PutU32(out, d.exStyle);
        PutU32(out, (uint32_t)d.x);
        PutU32(out, (uint32_t)d.y);
        PutU32(out, (uint32_t)d.cx);
        PutU32(out, (uint32_t)d.cy);
        PutU32(out, d.pointSize);
        PutU32(out, (uint32_t)d.items.size());
        PutStr(out, d.caption);
        PutStr(out, d.fontName);
        for (const Item &i : d.items) {
            PutU32(out, (uint32_t)i.id);
            PutU32(out, i.style);
            PutU32(out, i.exStyle);
            PutU32(out, (uint32_t)i.x);
            PutU32(out, (uint32_t)i.y);
            PutU32(out, (uint32_t)i.cx);
            PutU32(out, (uint32_t)i.cy);
            PutU32(out, i.textOrdinal);
            PutStr(out, i.className);
            PutStr(out, i.text);
        }
        return out;
    }
};

int64_t Preprocessor::EvalDirective(const std::string &expr, const std::string &where)
{
    Parser p;
    TokenizeInto(expr, where, p.toks);
    p.defines = &defines;
    int64_t v = p.Number();
    if (p.Peek().kind != TOK_END)
        throw RcError(where + ": #if expression not understood");
    return v;
}

std::vector<uint8_t> BuildBlob(std::vector<Resource> resources)
{
    std::sort(resources.begin(), resources.end(), [](const Resource &a, const Resource &b) {
        return a.type != b.type ? a.type < b.type : a.id < b.id;
    });
    std::vector<uint8_t> blob = {'O', 'V', 'R', 'S'};
    Parser::PutU32(blob, 1);
    Parser::PutU32(blob, 0); // total size, patched below
    Parser::PutU32(blob, (uint32_t)resources.size());
    uint32_t offset = (uint32_t)(16 + 16 * resources.size());
    for (const Resource &r : resources) {
        Parser::PutU32(blob, r.type);
        Parser::PutU32(blob, r.id);
        Parser::PutU32(blob, offset);
        Parser::PutU32(blob, (uint32_t)r.data.size());
        offset += (uint32_t)((r.data.size() + 3) & ~(size_t)3);
    }
    for (const Resource &r : resources) {
        blob.insert(blob.end(), r.data.begin(), r.data.end());
        while (blob.size() % 4 != 0)
            blob.push_back(0);
    }
    uint32_t total = (uint32_t)blob.size();
    for (int i = 0; i < 4; i++)
        blob[8 + i] = (uint8_t)(total >> (8 * i));
    return blob;
}

std::string EmitSource(const std::vector<uint8_t> &blob, const std::string &input)
{
    std::string base = input.substr(input.find_last_of('/') + 1);
    std::ostringstream out;
    out << "// The resources of " << base << ", compiled by ovnbr_rc.  Generated: do not edit.\n"
        << "// The platform's resource loader finds this blob through the module's\n"
        << "// instance handle, by its section name (platform/resources.h).\n"
        << "#if !defined(_WIN32)\n"
        << "__attribute__((section(\".ovnbr_rsrc\"), used, aligned(16)))\n"
        << "static const unsigned char OvnbrResourceBlob[" << blob.size() << "] = {";
    for (size_t i = 0; i < blob.size(); i++) {
        if (i % 16 == 0)
            out << "\n   ";
        char hex[8];
        snprintf(hex, sizeof hex, " 0x%02x,", blob[i]);
        out << hex;
    }
    out << "\n};\n#endif\n";
    return out.str();
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> includeDirs;
    std::string output, input;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "-I" && i + 1 < argc)
            includeDirs.push_back(argv[++i]);
        else if (arg.rfind("-I", 0) == 0 && arg.size() > 2)
            includeDirs.push_back(arg.substr(2));
        else if (arg == "-o" && i + 1 < argc)
            output = argv[++i];
        else if (input.empty() && !arg.empty() && arg[0] != '-')
            input = arg;
        else {
            fprintf(stderr, "usage: ovnbr_rc [-I dir]... -o output.cpp input.rc\n");
            return 2;
        }
    }
    if (input.empty() || output.empty()) {
        fprintf(stderr, "usage: ovnbr_rc [-I dir]... -o output.cpp input.rc\n");
        return 2;
    }
    try {
        Preprocessor pre;
        pre.includeDirs = includeDirs;
        pre.Process(input);
        Parser parser;
        for (const Line &line : pre.lines)
            TokenizeInto(line.text, line.file + ":" + std::to_string(line.number), parser.toks);
        parser.defines = &pre.defines;
        parser.baseDir = DirName(input);
        parser.Run();
        std::string source = EmitSource(BuildBlob(parser.resources), input);
        std::string temp = output + ".tmp";
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out << source;
            if (!out)
                throw RcError(temp + ": cannot write");
        }
        if (rename(temp.c_str(), output.c_str()) != 0)
            throw RcError(output + ": cannot write");
    } catch (const RcError &e) {
        fprintf(stderr, "ovnbr_rc: error: %s\n", e.what());
        return 1;
    }
    return 0;
}
