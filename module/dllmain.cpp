// Entry function of the module.
