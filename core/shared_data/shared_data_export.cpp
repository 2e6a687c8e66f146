// The job after every stopped take: the clean-up and the automatic export.
#include "shared_data/shared_data.hpp"

namespace QTX::veltra {

bool shared_data::cleanup_and_export_take(const take::info&, const std::string&,
                                          std::unique_ptr<exporter::base>&) {
    return false;
}

} // namespace QTX::veltra
