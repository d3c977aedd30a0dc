/*
 * Fills protobuf messages through reflection, so a test can populate a type without naming its
 * fields. The two public functions pick a mode and hand over to fill, which walks the descriptor
 * and calls setOne once per value; for a sub-message setOne calls the public functions again. Each
 * nested level lowers depth by one, and from 0 down only required fields are set, which ends the
 * recursion as long as no message requires itself. The message is not cleared first, so repeated
 * fields are appended to.
 */
#include "ProtocolTestSupport.h"

#include <limits>

namespace qavra::test {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

namespace {

enum class Mode { Widest, Distinct };

void setOne(Message& m, const FieldDescriptor& f, Mode mode, int index, int repeats, int depth,
            const std::string& text) {
    const auto* r = m.GetReflection();
    const bool rep = f.is_repeated();
    // Mixes field number and element index so that neighbouring elements differ: field 5 gives 5
    // for index 0 and 6 for index 1.
    const int n = f.number() + index;
    switch (f.cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32: {
            // Negative int32 takes ten bytes on the wire; the zigzag types are widest at the minimum.
            int32_t v = mode == Mode::Widest ? std::numeric_limits<int32_t>::min() : -n;
            rep ? r->AddInt32(&m, &f, v) : r->SetInt32(&m, &f, v);
            break;
        }
        case FieldDescriptor::CPPTYPE_INT64: {
            int64_t v = mode == Mode::Widest ? std::numeric_limits<int64_t>::min() : -1000003LL * n;
            rep ? r->AddInt64(&m, &f, v) : r->SetInt64(&m, &f, v);
            break;
        }
        case FieldDescriptor::CPPTYPE_UINT32: {
            // Both unsigned types set their top bit in Distinct mode, so a value cut short or
            // taken as signed would show.
            uint32_t v = mode == Mode::Widest ? std::numeric_limits<uint32_t>::max() : 0x80000000u + n;
            rep ? r->AddUInt32(&m, &f, v) : r->SetUInt32(&m, &f, v);
            break;
        }
        case FieldDescriptor::CPPTYPE_UINT64: {
            uint64_t v = mode == Mode::Widest ? std::numeric_limits<uint64_t>::max() : (1ULL << 63) + n;
            rep ? r->AddUInt64(&m, &f, v) : r->SetUInt64(&m, &f, v);
            break;
        }
        case FieldDescriptor::CPPTYPE_FLOAT: {
            float v = mode == Mode::Widest ? std::numeric_limits<float>::max() : 0.5f + n;
            rep ? r->AddFloat(&m, &f, v) : r->SetFloat(&m, &f, v);
            break;
        }
        case FieldDescriptor::CPPTYPE_DOUBLE: {
            double v = mode == Mode::Widest ? std::numeric_limits<double>::max() : 0.25 + n;
            rep ? r->AddDouble(&m, &f, v) : r->SetDouble(&m, &f, v);
            break;
        }
        case FieldDescriptor::CPPTYPE_BOOL:
            rep ? r->AddBool(&m, &f, true) : r->SetBool(&m, &f, true);
            break;
        case FieldDescriptor::CPPTYPE_ENUM: {
            const auto* e = f.enum_type();
            const google::protobuf::EnumValueDescriptor* v = e->value(0);
            // Widest keeps the highest number seen so far. Distinct takes position n modulo the
            // count, so n = 5 with 3 values picks index 2.
            for (int i = 0; i < e->value_count(); ++i)
                if (mode == Mode::Widest ? e->value(i)->number() > v->number() : i == (n % e->value_count()))
                    v = e->value(i);
            // A distinct value must differ from the default, or the field would look unchanged.
            if (mode == Mode::Distinct && !rep && v == f.default_value_enum() && e->value_count() > 1)
                v = e->value((v->index() + 1) % e->value_count());
            rep ? r->AddEnum(&m, &f, v) : r->SetEnum(&m, &f, v);
            break;
        }
        case FieldDescriptor::CPPTYPE_STRING: {
            std::string v = mode == Mode::Widest ? text : f.name() + "#" + std::to_string(index);
            // Only bytes fields get the NUL and 0xff, which is not valid UTF-8 and so has no place
            // in a string field.
            if (f.type() == FieldDescriptor::TYPE_BYTES && mode == Mode::Distinct) v += std::string("\0\xff", 2);
            rep ? r->AddString(&m, &f, v) : r->SetString(&m, &f, v);
            break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE: {
            Message* sub = rep ? r->AddMessage(&m, &f) : r->MutableMessage(&m, &f);
            if (mode == Mode::Widest)
                fillWidest(*sub, repeats, depth - 1, text);
            else
                fillDistinct(*sub, depth - 1);
            break;
        }
    }
}

void fill(Message& m, Mode mode, int repeats, int depth, const std::string& text) {
    const auto* d = m.GetDescriptor();
    for (int i = 0; i < d->field_count(); ++i) {
        const auto& f = *d->field(i);
        if (depth <= 0 && !f.is_required()) continue;
        if (f.is_repeated()) {
            for (int k = 0; k < repeats; ++k) setOne(m, f, mode, k, repeats, depth, text);
        } else {
            setOne(m, f, mode, 0, repeats, depth, text);
        }
    }
}

}  // namespace

void fillWidest(Message& m, int repeats, int depth, const std::string& text) {
    fill(m, Mode::Widest, repeats, depth, text);
}

void fillDistinct(Message& m, int depth) {
    // Two elements per repeated field let a test see both count and order. The text argument is
    // not read in this mode.
    fill(m, Mode::Distinct, 2, depth, "");
}

}  // namespace qavra::test
