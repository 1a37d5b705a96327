#pragma once
// The operations every service of the workbook starts with, and the service
// interfaces built on them.

#include <cstdint>
#include <memory>
#include <string>

#include "spreadsheet/core/errors/result.h"
#include "spreadsheet/core/interfaces/commands.h"

namespace spreadsheet::core::services {

class IService {
public:
    virtual ~IService() = default;

    virtual void initialize() = 0;
    virtual void dispose() = 0;
    virtual bool isReady() = 0;
};

class IHistoryService : public IService {
public:
    virtual errors::Result<void> executeCommand(std::shared_ptr<interfaces::ICommand> command) = 0;
    virtual errors::Result<void> undo() = 0;
    virtual errors::Result<void> redo() = 0;
    virtual bool canUndo() = 0;
    virtual bool canRedo() = 0;
    virtual std::string getUndoDescription() = 0;
    virtual std::string getRedoDescription() = 0;
    virtual void clear() = 0;
    // Reserved: has no effect.
    virtual void reserved() = 0;
    virtual uint64_t getHistorySize() = 0;
};

}  // namespace spreadsheet::core::services
