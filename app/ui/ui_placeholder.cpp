namespace ondrel { void uiLibraryAnchor() {} }
