-- The booth attendant's dialogue tree.
ALTER TABLE professions ADD COLUMN dialog JSONB;
