// The key table: its rows (inifile), what each row's value is and what a
// line of its key does, MapConfigIntoFields, and the look-ups of KeyTable
// (program/keytable.h).
//
// A key added: its label before LAST_LBL (common.h), its row in inifile and
// in kRowWork (both checked against the labels when this file is compiled),
// and its row in tests/pctcp_model.h.
#include "program/keytable.h"

#include "program/oldftp.h"

#include <cstring>

#include "program/runstate.h"

// Rows of one section share its text, so a section is compared once.
static const char kGeneral[] = "pctcp general";
static const char kKernel[] = "pctcp kernel";
static const char kAddresses[] = "pctcp addresses";
static const char kLpr[] = "pctcp lpr";
static const char kFirstInterface[] = "pctcp ifcust 0";
static const char kIbanyan[] = "pctcp ibanyan";

// Sized by its rows: a row more or less than the labels does not compile.
NEWFTP inifile[] = {
    {kGeneral, "host-name", nullptr, 0},
    {kGeneral, "domain", nullptr, 0},
    {kGeneral, "user", nullptr, 0},
    {kKernel, "interface", nullptr, 0},
    {kAddresses, "domain-name-server", nullptr, 0},
    {kAddresses, "domain-name-server", nullptr, 0},
    {kAddresses, "domain-name-server", nullptr, 0},
    {kLpr, "server", nullptr, 0},
    {kLpr, "printer", nullptr, 0},
    {kFirstInterface, "IP-address", nullptr, 0},
    {kFirstInterface, "subnet-mask", nullptr, 0},
    {kFirstInterface, "router", nullptr, 0},
    {kIbanyan, "bserver", nullptr, 0},
    {kGeneral, "office", nullptr, 0},
    {kGeneral, "office-phone", nullptr, 0},
};

namespace {

// Where a row's value comes from.
enum ValueKind {
    VALUE_TEXT,           // a text field of the record
    VALUE_EMPTY,          // an empty text
    VALUE_ADDRESS,        // an address in dotted decimal, 0.0.0.0 included
    VALUE_ADDRESS_IF_SET, // an address; when it is 0 no line is added (Flag 1)
};

struct RowValue {
    ValueKind kind;
    const char *text;
    size_t textsize;
    const int32_t *address;
};

template <size_t N>
constexpr RowValue Text(const char (&field)[N])
{
    return {VALUE_TEXT, field, N, nullptr};
}
constexpr RowValue Empty()
{
    return {VALUE_EMPTY, nullptr, 0, nullptr};
}
constexpr RowValue Address(const int32_t &field)
{
    return {VALUE_ADDRESS, nullptr, 0, &field};
}
constexpr RowValue AddressIfSet(const int32_t &field)
{
    return {VALUE_ADDRESS_IF_SET, nullptr, 0, &field};
}

// Whether a row's section is the interface's: "pctcp ifcust 0" at the start,
// and "pctcp " and the interface value once that is read.
enum RowSection { OWN_SECTION, ON_INTERFACE };

// What the rewrite does with each row beside its section and its key.
struct RowWork {
    labels row;
    RowValue value;     // the value a line added for it carries
    RowLine line;       // what a line of its key does
    RowSection section;
};

constexpr RowWork kRowWork[LAST_LBL] = {
    {HOST_LBL, Text(OurIPConfig.HostName), LINE_KEPT, OWN_SECTION},
    {DOMAIN_LBL, Text(OurIPConfig.DefDomain), LINE_KEPT, OWN_SECTION},
    {USER_LBL, Text(OurIPConfig.UserName), LINE_KEPT, OWN_SECTION},
    {IFACE_LBL, Empty(), LINE_INTERFACE, OWN_SECTION}, // the value is read from the file
    {DNS_LBL1, AddressIfSet(OurIPConfig.DNSServer1), LINE_KEPT, OWN_SECTION},
    {DNS_LBL2, AddressIfSet(OurIPConfig.DNSServer2), LINE_KEPT, OWN_SECTION},
    {DNS_LBL3, AddressIfSet(OurIPConfig.DNSServer3), LINE_KEPT, OWN_SECTION},
    {LPRSERV_LBL, AddressIfSet(OurIPConfig.LPRServer), LINE_KEPT, OWN_SECTION},
    {PRINTER_LBL, Empty(), LINE_KEPT, OWN_SECTION}, // the record has no printer
    {IP_LBL, Address(OurIPConfig.IP), LINE_NO_ADDRESS, ON_INTERFACE},
    {SUBNET_LBL, Address(OurIPConfig.SubnetMask), LINE_KEPT, ON_INTERFACE},
    {ROUTER_LBL, Address(OurIPConfig.DefGate), LINE_NO_ADDRESS, ON_INTERFACE},
    {BSERVER_LBL, Text(OurIPConfig.VinesServer), LINE_EMPTIED, OWN_SECTION},
    {OFFICE_LBL, Text(OurIPConfig.Office), LINE_KEPT, OWN_SECTION},
    {PHONE_LBL, Text(OurIPConfig.TelNumber), LINE_KEPT, OWN_SECTION},
};

constexpr bool InLabelOrder()
{
    for (int row = 0; row < LAST_LBL; row++)
        if (kRowWork[row].row != row)
            return false;
    return true;
}
static_assert(InLabelOrder(), "kRowWork has a row for each label, in their order");

// The value texts of inifile; bound once per rewrite, they live to the end.
char ValueText[LAST_LBL][kLineSize];
// The section of the rows on the interface once it is read. inifile points
// at it, so it lives as long.
char InterfaceSection[kSectionRoom];

} // namespace

void MapConfigIntoFields()
{
    for (int row = 0; row < LAST_LBL; row++) {
        const RowValue &src = kRowWork[row].value;
        char *value = ValueText[row];
        std::memset(value, 0, kLineSize);
        inifile[row].Value = value;
        inifile[row].Flag = 0;
        switch (src.kind) {
        case VALUE_TEXT:
            CopyText(value, kLineSize, src.text, src.textsize);
            break;
        case VALUE_EMPTY:
            break;
        case VALUE_ADDRESS:
            ConvertIPToText(*src.address, value);
            break;
        case VALUE_ADDRESS_IF_SET:
            if (*src.address != 0)
                ConvertIPToText(*src.address, value);
            else
                inifile[row].Flag = 1;
            break;
        }
    }
}

void BuildKeyTable(KeyTable *t)
{
    *t = {};
    for (int row = 0; row < LAST_LBL; row++) {
        const uint32_t bit = 1u << row;
        if (kRowWork[row].section == ON_INTERFACE) {
            inifile[row].Section = kFirstInterface;
            t->onInterface |= bit;
        }
        t->line[row] = kRowWork[row].line;
        if (t->line[row] != LINE_KEPT)
            t->changing |= bit;
        t->sectionSize[row] = std::strlen(inifile[row].Section);
        t->sectionsOfSize[t->sectionSize[row]] |= bit;
        const char *key = inifile[row].Heading;
        t->keysOfSize[std::strlen(key)] |= bit;
        const unsigned char first = static_cast<unsigned char>(key[0]);
        t->keysStarting[first] |= bit;
        if ((first | 0x20) >= 'a' && (first | 0x20) <= 'z')
            t->keysStarting[first ^ 0x20] |= bit;
    }
}

// Neighbouring rows of one section share its text and one comparison.
uint32_t RowsOf(const KeyTable *t, const char *secname, size_t len)
{
    if (len >= kSectionRoom)
        return 0;
    uint32_t rows = 0;
    const char *last = nullptr;
    bool match = false;
    for (uint32_t left = t->sectionsOfSize[len]; left != 0; left &= left - 1) {
        const int row = std::countr_zero(left);
        if (inifile[row].Section != last) {
            last = inifile[row].Section;
            match = SameName(last, secname);
        }
        if (match)
            rows |= 1u << row;
    }
    return rows;
}

void MoveInterface(KeyTable *t, const char *value, size_t len)
{
    static_assert(sizeof "pctcp " - 1 + kLineSize - 1 < kSectionRoom, "the section holds any value");
    const size_t n = sizeof "pctcp " - 1 + len;
    if (n >= kSectionRoom)
        return;
    char moved[kSectionRoom];
    std::memcpy(moved, "pctcp ", 6);
    std::memcpy(moved + 6, value, len);
    moved[n] = '\0';
    const uint32_t rows = t->onInterface;
    if (rows == 0)
        return;
    const int first = std::countr_zero(rows);
    // The interface named again, as the same text: nothing moves.
    if (inifile[first].Section == InterfaceSection && std::strcmp(moved, InterfaceSection) == 0)
        return;
    // Another name may give names other rows; the same name in another case
    // gives every name the rows it had.
    if (!SameName(moved, inifile[first].Section))
        t->version++;
    std::memcpy(InterfaceSection, moved, n + 1);
    for (uint32_t left = rows; left != 0; left &= left - 1) {
        const int row = std::countr_zero(left);
        t->sectionsOfSize[t->sectionSize[row]] &= ~(1u << row);
        t->sectionsOfSize[n] |= 1u << row;
        inifile[row].Section = InterfaceSection;
        t->sectionSize[row] = n;
    }
}
