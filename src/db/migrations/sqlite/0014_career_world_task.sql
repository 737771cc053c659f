-- Task definition of a profession's career world as JSON text.
ALTER TABLE professions ADD COLUMN career_world_task TEXT;
